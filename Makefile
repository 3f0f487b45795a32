# Quick start: `make run` builds the program and runs it here, leaving pend.txt in this folder;
# `make test` installs what the tests need (or names it), builds everything and runs every test.
#
# Every build tree is a preset of CMakePresets.json, under build/: release (the programs, the
# study, the tests, the tools and the benchmarks; every target below but sanitize builds there),
# sanitize-gcc and sanitize-clang. `cmake --preset release && cmake --build --preset release`
# does by hand what make does.
CMAKE ?= cmake
CTEST ?= ctest
# Build and test jobs: every core by default (make test JOBS=2).
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD_DIR := build
RELEASE := $(BUILD_DIR)/release
BIN := $(RELEASE)/bin
SOURCES := $(shell find src apps study python target tools bench tests -name '*.cpp' -o -name '*.h')

# The release tree, configured (again: quick when nothing changed) before each use. Under CI every
# warning is an error (the preset reads CI).
CONFIGURE = $(CMAKE) --preset release >/dev/null
BUILD = $(CMAKE) --build --preset
# $(call packages,NEED...): the Debian packages of debian-packages.txt for those needs, installed
# as root when missing, otherwise named with the command that installs them (and make stops).
packages = tools/checks/packages.sh $(1)

.DEFAULT_GOAL := run
# Where make install puts the programs ($(DESTDIR)$(PREFIX)/bin) and the design files
# ($(DESTDIR)$(PREFIX)/share/pendulum_loop/designs).
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: run companions install help docs test check-trace pins matrix sanitize lint format \
        check-integer bench bench-counts bench-peer docs-check docs-update plot pil study report \
        deploy mutate clean

run:
	$(CONFIGURE)
	$(BUILD) run -j $(JOBS)
	$(BIN)/questions_4_6

# The study's programs, built beside the program: build/release/bin/pend_ideal and pend_study.
companions:
	@$(call packages,build study)
	$(CONFIGURE)
	$(BUILD) companions -j $(JOBS)

# The programs into $(DESTDIR)$(PREFIX)/bin and the design files into its share/ folder (the path
# pend_study --help names is the one configured here).
install:
	@$(call packages,build study)
	$(CONFIGURE) -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	$(BUILD) install -j $(JOBS)
	DESTDIR=$(DESTDIR) $(CMAKE) --install $(RELEASE)

help:
	@echo "make run            build the program and run it here: pend.txt"
	@echo "make companions     build pend_ideal and pend_study into $(BIN)/"
	@echo "make install        install the four programs into \$$(DESTDIR)\$$(PREFIX)/bin and the designs into its share/ (PREFIX=$(PREFIX))"
	@echo "make test           install what the tests need (as root; or name it), build everything, run every test"
	@echo "make plot           both runs and their plots, in $(BUILD_DIR)/plot/ (FIXED=, IDEAL= your runs, REFERENCE= theirs)"
	@echo "make study          the study's tables, data and plots, in $(BUILD_DIR)/study/ (DESIGN=FILE: a design's)"
	@echo "make deploy         a design to the target: realize, scale, wordlength, tables, in $(BUILD_DIR)/deploy/ (DESIGN=, BITS=)"
	@echo "make report         one page on the loop to hand on, in $(BUILD_DIR)/report/report.md (DESIGN=FILE: a design's)"
	@echo "make docs           refresh the plots in docs/ that the README shows"
	@echo "make check-trace    this build's bits against the reference trace"
	@echo "make pins           rewrite the tests' pinned hashes from the independent model"
	@echo "make matrix         every compiler, flag set and CPU against the native build"
	@echo "make sanitize       the tests under GCC's and Clang's sanitizers and the library's bounds checks"
	@echo "make lint           clang-format, clang-tidy (every source built) and cppcheck"
	@echo "make format         clang-format every source in place"
	@echo "make check-integer  the controller's object code is integer-only"
	@echo "make pil            the controller on an emulated Cortex-M0 against the host (DESIGN=FILE: a design's)"
	@echo "make bench          timings and instruction counts against their goals"
	@echo "make bench-counts   the deterministic figures of make bench alone"
	@echo "make bench-peer     the map against its JIT peer in numba: same cells, then both timed"
	@echo "make docs-check     the output blocks of the README and docs/ against the commands that make them"
	@echo "make docs-update    rewrite those blocks from the commands"
	@echo "make mutate         planted faults: the share the tests catch"
	@echo "make clean          remove $(BUILD_DIR)/"
	@echo "JOBS=N              build and test jobs (default: every core, $(JOBS) here)"

# Both runs and their plots, pend.svg and pend.png, in build/plot/. Your own files instead:
# make plot FIXED=my_run.txt IDEAL=my_ideal.txt REFERENCE=1.2, each in the form of pend.txt (the
# ideal run's by default), REFERENCE the runs' reference (the program's 0.9 for its own runs; no
# reference line for your files without it). The time axis is the runs'.
PLOT_DIR := $(BUILD_DIR)/plot
FIXED ?=
IDEAL ?=
REFERENCE ?= $(if $(FIXED)$(IDEAL),,0.9)
plot:
	@$(call packages,build study plot)
	$(CONFIGURE)
	$(BUILD) companions -j $(JOBS)
	mkdir -p $(PLOT_DIR)
	cd $(PLOT_DIR) && $(CURDIR)/$(BIN)/questions_4_6 && $(CURDIR)/$(BIN)/pend_ideal >/dev/null
	tools/plot/plot.sh $(if $(REFERENCE),--reference $(REFERENCE)) \
	    $(or $(FIXED),$(PLOT_DIR)/pend.txt) $(or $(IDEAL),$(PLOT_DIR)/pend_ideal.txt) $(PLOT_DIR)
	@echo "plots: $(PLOT_DIR)/pend.svg $(PLOT_DIR)/pend.png"

# The study with its defaults (settle, margin, map, scale, wordlength): tables, data and plots in
# build/study/; DESIGN=FILE studies that design's loop.
STUDY_DIR := $(BUILD_DIR)/study
DESIGN ?=
study:
	@$(call packages,build study plot)
	$(CONFIGURE)
	$(BUILD) companions -j $(JOBS)
	tools/plot/study.sh $(BIN)/pend_study $(STUDY_DIR) $(DESIGN)

# One page on the loop to hand on (pend_study report): report.md with its SVG pictures and
# report.json, the JSON behind every figure, in build/report/; DESIGN=FILE reports on that
# design, with make pil's cycles when it last ran on it.
REPORT_DIR := $(BUILD_DIR)/report
report:
	@$(call packages,build study)
	$(CONFIGURE)
	$(BUILD) companions -j $(JOBS)
	$(BIN)/pend_study report $(if $(DESIGN),--design $(DESIGN)) --output $(REPORT_DIR) \
	    --cycles $(RELEASE)/target/pil-work/cycles.json

# The flow from a design to the target (pend_study deploy into build/deploy/), then the report
# on the design it leaves; BITS=B is the longest word length.
DEPLOY_DIR := $(BUILD_DIR)/deploy
BITS ?=
deploy:
	@$(call packages,build study)
	$(CONFIGURE)
	$(BUILD) companions -j $(JOBS)
	$(BIN)/pend_study deploy $(if $(DESIGN),--design $(DESIGN)) $(if $(BITS),--bits $(BITS)) \
	    --output $(DEPLOY_DIR)
	$(BIN)/pend_study report --design $(DEPLOY_DIR)/design.toml --output $(DEPLOY_DIR)/report \
	    --cycles $(RELEASE)/target/pil-work/cycles.json

# The plots the README shows, refreshed in docs/ from make plot and make study.
docs: plot study
	mkdir -p docs
	cp $(PLOT_DIR)/pend.svg $(PLOT_DIR)/pend.png docs/
	cp $(addprefix $(STUDY_DIR)/study_,tail.png margin.png map.png scale.png wordlength.png) docs/

test:
	@$(call packages,build study test)
	$(CONFIGURE)
	$(BUILD) release -j $(JOBS)
	$(CTEST) --preset release -j $(JOBS)

# Mutation testing: plants single faults in the sources, one at a time, and gives the share the
# tests catch and the survivors, e.g. MUTATE_ARGS="--files 'study/*/*.cpp' --sample 120 --jobs 6".
MUTATE_ARGS ?=
mutate:
	python3 tools/checks/mutate.py $(MUTATE_ARGS)

# This build's trace against the committed hash of the reference trace: on any CPU, the same
# hash means this build computes the same bits as the builds the matrix proves. The trace is left
# in build/release/trace.txt.
check-trace:
	@$(call packages,build study)
	$(CONFIGURE)
	$(BUILD) trace -j $(JOBS)
	$(CMAKE) -DTRACE=$(BIN)/trace -DEXPECTED=reference/pins/trace.sha256 \
	    -DOUTPUT=$(RELEASE)/trace.txt -P tools/checks/check_trace.cmake

# Every pin from the independent model (reference/model): rewrites reference/pins/ (the run
# hashes the loop tests read, the trace's and the small map's hashes), and prints them.
pins:
	python3 reference/model/model.py pins --write

# Every compiler, flag set and CPU against the native build (the release tree's programs), on
# the bits.
matrix:
	@$(call packages,build study matrix)
	$(CONFIGURE)
	$(BUILD) matrix -j $(JOBS) >/dev/null
	tools/checks/matrix.sh $(BUILD_DIR)/matrix $(RELEASE)

# The whole test suite, the program and the trace tool under GCC's and Clang's sanitizers. Their
# trees are Ninja's: one left by another generator is made again.
sanitize:
	@$(call packages,build study test sanitize)
	@set -e; for cc in gcc clang; do \
	    tree=$(BUILD_DIR)/sanitize-$$cc; \
	    [ ! -f $$tree/CMakeCache.txt ] || grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$$' \
	        $$tree/CMakeCache.txt || rm -rf $$tree; \
	    $(CMAKE) --preset sanitize-$$cc >/dev/null; \
	    $(BUILD) sanitize-$$cc -j $(JOBS); \
	    $(CTEST) --preset sanitize-$$cc -j $(JOBS); \
	    tmp=$$(mktemp -d); (cd $$tmp && $(CURDIR)/$(BUILD_DIR)/sanitize-$$cc/bin/questions_4_6); \
	    rm -rf $$tmp; \
	    $(BUILD_DIR)/sanitize-$$cc/bin/trace >/dev/null; \
	    echo "sanitize-$$cc: tests, program and trace clean"; \
	done

# The controller's object code is integer-only (Cortex-M0 and host), with its M0 code size.
check-integer:
	@$(call packages,build pil)
	$(CONFIGURE)
	$(BUILD) check-integer -j $(JOBS)

# The controller on an emulated Cortex-M0 in closed loop with the host: same bits as the host
# build, a planted fault caught, and the cycles per update. DESIGN=FILE runs a design's loop, the
# firmware built with its tables.
pil:
	@$(call packages,build study pil)
	$(CONFIGURE) -DPIL_DESIGN=$(if $(DESIGN),$(abspath $(DESIGN)))
	$(BUILD) pil -j $(JOBS)

# Time per call and the maps' cost and speed-up (Google Benchmark: wall clock, printed beside
# their goals, never a failure), then the deterministic figures, which fail the run when a goal is
# missed: instructions per call (callgrind; the study's table controller within 1.5 times the
# compile-time kernel), instructions per loop step of the map in lockstep lanes (callgrind) and the
# heap blocks of a whole run (valgrind); between them the map beside its JIT peer (bench-peer
# below). Every step runs and prints its figures whatever an earlier one gave.
BENCH_ARGS ?=
# The deterministic figures against their goals; sets status=1 on a miss.
BENCH_COUNTS = bench/icount.sh $(BIN)/icount Controller::update=100 \
	    "LinearPlant<ProgramPlantTables>::update=90" \
	    "TableController<(Overflow)0, (Rounding)0>::update=1.5*Controller::update" \
	    || status=1; \
	bench/map_icount.sh $(BIN)/map_icount AVX2=55 || status=1; \
	bench/heap.sh $(BIN)/questions_4_6 2 || status=1
# The deterministic figures are a function of these programs, scripts and designs alone, so
# their report is kept beside the programs and measured again only when one of them is newer
# (make bench and then make docs-check measure them once). A missed goal keeps no report.
COUNTS_REPORT := $(RELEASE)/bench-counts.txt
COUNTS_INPUTS = $(BIN)/icount $(BIN)/map_icount $(BIN)/questions_4_6 $(wildcard bench/*.sh) \
	    $(wildcard designs/*.toml) Makefile
$(COUNTS_REPORT): $(COUNTS_INPUTS)
	@status=0; { $(BENCH_COUNTS); } >$@.new 2>&1; \
	if [ $$status -ne 0 ]; then cat $@.new; rm -f $@.new; exit 1; fi; mv $@.new $@
# The report, made when stale, then shown; sets status=1 on a miss.
BENCH_COUNTS_REPORT = $(MAKE) -s --no-print-directory $(COUNTS_REPORT) && cat $(COUNTS_REPORT) \
	    || status=1
# The map's JIT peer, reference/jit_peer.py: the map as a user would write it in numba, checked
# against the model bit for bit and against pend_study map cell for cell (a difference fails), then
# both timed on one thread and all (wall clock, never a failure). Skipped without python3-numba,
# which Debian installs for /usr/bin/python3 (a pyenv or venv python3 ahead on PATH lacks it);
# under CI that fails.
PEER_PYTHON ?= $(if $(wildcard /usr/bin/python3),/usr/bin/python3,python3)
BENCH_PEER = $(PEER_PYTHON) reference/jit_peer.py --pend-study $(BIN)/pend_study; \
	rc=$$?; [ $$rc -eq 0 ] || [ $$rc -eq 77 ] || status=1

bench:
	@$(call packages,build study bench)
	$(CONFIGURE)
	$(BUILD) bench -j $(JOBS)
	@status=0; \
	$(BIN)/bench $(BENCH_ARGS) || status=1; \
	$(BIN)/study_bench --benchmark_repetitions=3 $(BENCH_ARGS) || status=1; \
	echo; $(BENCH_PEER); \
	echo; echo "deterministic, goals checked:"; \
	$(BENCH_COUNTS_REPORT); \
	if [ $$status -ne 0 ]; then echo "bench: FAILED (a deterministic goal missed or a step failed)"; fi; \
	exit $$status

bench-peer:
	@$(call packages,build study bench)
	$(CONFIGURE)
	$(BUILD) companions -j $(JOBS)
	@status=0; $(BENCH_PEER); exit $$status

# The deterministic figures of make bench alone.
bench-counts:
	@$(call packages,build study bench)
	$(CONFIGURE)
	$(BUILD) bench -j $(JOBS)
	@status=0; $(BENCH_COUNTS_REPORT); exit $$status

# The output blocks of the README and docs/ against the commands that produce them, every block
# (the cycle table, the matrix and the bench figures need what make pil, make matrix and make
# bench need); the CTest case docs_check takes the blocks that need only the release tree.
# docs-update rewrites the blocks from the commands. DOCS_BLOCKS=marked checks only the marked
# blocks: the CI's make test has just checked the others (the CTest case docs_check).
DOCS := README.md $(wildcard docs/*.md)
DOCS_BLOCKS ?= all
docs-check docs-update:
	@$(call packages,all)
	$(CONFIGURE)
	$(BUILD) release -j $(JOBS)
	python3 tools/checks/docs_check.py $(if $(filter marked,$(DOCS_BLOCKS)),--marked-only,--all) \
	    $(if $(filter docs-update,$@),--update) --env BUILD=$(RELEASE) $(DOCS)

# Format check; clang-tidy over every source the release tree compiles (its
# compile_commands.json, where GCC's own warning options are no error to Clang), JOBS files at a
# time, and over the firmware on the Cortex-M0 tree's (target firmware-tidy); cppcheck.
CPPCHECK = cppcheck --enable=warning,style,performance,portability --std=c++20 --error-exitcode=1 \
	    --inline-suppr --suppress=missingIncludeSystem -q -j $(JOBS)
lint:
	@$(call packages,build study test lint pil)
	$(CONFIGURE)
	@echo "clang-format --dry-run --Werror: $(words $(SOURCES)) sources"
	@clang-format --dry-run --Werror $(SOURCES)
	@echo "clang-tidy: every source of $(RELEASE)/compile_commands.json, $(JOBS) at a time"
	@python3 -c 'import json, sys; print("\n".join(sorted({e["file"] for e in json.load(sys.stdin)})))' \
	    <$(RELEASE)/compile_commands.json | xargs -P $(JOBS) -n 1 clang-tidy -p $(RELEASE) --quiet \
	    --extra-arg=-Wno-unknown-warning-option
	$(CPPCHECK) -I src $(addprefix -I ,$(wildcard study/*/)) src/ apps/ study/
	$(CPPCHECK) -I src -I target/host -I target/firmware target/
	$(BUILD) firmware-tidy

format:
	clang-format -i $(SOURCES)

clean:
	rm -rf $(BUILD_DIR)
