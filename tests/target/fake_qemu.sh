#!/bin/sh
# Stands in for qemu-system-arm in pil_host's tests. It runs, as the emulator does, in the folder
# of the two pipes, and ignores its arguments. PIL_FAKE says what it does:
#   sleep              never opens the pipes
#   closed FILE        opens them as the firmware does, reads the first request, closes pil.in,
#                      then answers with the first line of FILE and sleeps: a target that
#                      closed its request pipe before the second request
#   replay FILE END    opens them as the firmware does (pil.in, then pil.out) and answers each
#                      request line with the next line of FILE; once FILE has no more, END:
#                      exit:N (ends with status N) or sleep (never answers nor ends)
# PIL_FAKE_READY, when set, names a file it writes first, to show it has started: its working
# folder, then the modes of that folder and of the two pipes.
set -u
# Once the file is there, no process of the fake's own is left but the fake itself.
if [ -n "${PIL_FAKE_READY:-}" ]; then
    modes=$(stat -c %a . pil.in pil.out)
    printf '%s\n%s\n' "$PWD" "$modes" >"$PIL_FAKE_READY"
fi
# shellcheck disable=SC2086
set -- ${PIL_FAKE:-sleep}
if [ "$1" = sleep ]; then
    exec sleep 600
fi
if [ "$1" = closed ]; then
    exec 3<pil.in 4>pil.out
    IFS= read -r _ <&3 || exit 0
    exec 3<&-
    IFS= read -r reply <"$2"
    printf '%s\n' "$reply" >&4
    exec sleep 600
fi
replies=$2
end=$3
exec 3<pil.in 4>pil.out
while IFS= read -r reply; do
    IFS= read -r _ <&3 || exit 0
    printf '%s\n' "$reply" >&4
done <"$replies"
case $end in
    sleep) exec sleep 600 ;;
    exit:*) exit "${end#exit:}" ;;
esac
exit 2
