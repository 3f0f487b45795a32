# Quick start: `make run` builds the program and runs it here, leaving pend.txt in this folder;
# `make test` builds everything and runs every test.
BUILD_DIR ?= build
CMAKE ?= cmake
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# Under CI every warning is an error.
WERROR := $(if $(CI),ON,OFF)
SOURCES := $(wildcard src/*.cpp src/*.h apps/*.cpp study/*/*.cpp study/*/*.h bench/*.cpp bench/*.h)
SOURCES += $(wildcard tests/*/*.cpp tests/*/*.h tests/study/*/*.cpp tools/trace/*.cpp)
SOURCES += $(wildcard target/*/*.cpp target/*/*.h)

.DEFAULT_GOAL := run
# Where make install puts the programs: $(DESTDIR)$(PREFIX)/bin.
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: configure-run run companions install help docs configure-test test check-trace pins \
        matrix sanitize lint format check-integer configure-bench bench bench-counts bench-peer \
        docs-check docs-update plot pil study mutate clean

configure-run:
	$(CMAKE) -S . -B $(BUILD_DIR)/run -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
	    -DBUILD_TOOLS=OFF -DWARNINGS_AS_ERRORS=$(WERROR) >/dev/null

run: configure-run
	$(CMAKE) --build $(BUILD_DIR)/run --target questions_4_6 -j $(JOBS)
	$(BUILD_DIR)/run/bin/questions_4_6

# The study's programs, built beside the program: build/run/bin/pend_ideal and pend_study.
companions: configure-run
	$(CMAKE) --build $(BUILD_DIR)/run --target pend_ideal pend_study -j $(JOBS)

# The program and its companions into $(DESTDIR)$(PREFIX)/bin (pend_study needs CLI11).
install: configure-run
	$(CMAKE) --build $(BUILD_DIR)/run -j $(JOBS)
	DESTDIR=$(DESTDIR) $(CMAKE) --install $(BUILD_DIR)/run --prefix $(PREFIX)

help:
	@echo "make run            build the program and run it here: pend.txt"
	@echo "make companions     build pend_ideal and pend_study into $(BUILD_DIR)/run/bin/"
	@echo "make install        install the three programs into \$$(DESTDIR)\$$(PREFIX)/bin (PREFIX=$(PREFIX))"
	@echo "make test           build everything and run every test"
	@echo "make plot           both runs and their plots, in $(BUILD_DIR)/plot/"
	@echo "make study          the study's tables, data and plots, in study/"
	@echo "make docs           refresh the plots in docs/ that the README shows"
	@echo "make check-trace    this build's bits against the reference trace"
	@echo "make pins           rewrite the tests' pinned hashes from the independent model"
	@echo "make matrix         every compiler, flag set and CPU against the native build"
	@echo "make sanitize       the tests under GCC's and Clang's sanitizers"
	@echo "make lint           clang-format, clang-tidy and cppcheck"
	@echo "make format         clang-format every source in place"
	@echo "make check-integer  the controller's object code is integer-only"
	@echo "make pil            the controller on an emulated Cortex-M0 against the host"
	@echo "make bench          timings and instruction counts against their goals"
	@echo "make bench-counts   the deterministic figures of make bench alone"
	@echo "make bench-peer     the map against its JIT peer in numba: same cells, then both timed"
	@echo "make docs-check     the output blocks of README.md and docs/ against their commands"
	@echo "make docs-update    rewrite those blocks from the commands"
	@echo "make mutate         planted faults: the share the tests catch"
	@echo "make clean          remove $(BUILD_DIR)/"

# Both runs and their plots, pend.svg and pend.png, in build/plot/. Your own files instead:
# make plot FIXED=my_run.txt (IDEAL=my_ideal.txt; the ideal run's by default), each in the form
# of pend.txt.
PLOT_DIR := $(BUILD_DIR)/plot
FIXED ?=
IDEAL ?=
plot: configure-run
	@command -v gnuplot >/dev/null || \
	    { echo "make plot needs gnuplot: apt-get install gnuplot-nox"; exit 1; }
	$(CMAKE) --build $(BUILD_DIR)/run --target questions_4_6 pend_ideal -j $(JOBS)
	mkdir -p $(PLOT_DIR)
	cd $(PLOT_DIR) && $(CURDIR)/$(BUILD_DIR)/run/bin/questions_4_6 && \
	    $(CURDIR)/$(BUILD_DIR)/run/bin/pend_ideal
	tools/plot/plot.sh $(or $(FIXED),$(PLOT_DIR)/pend.txt) $(or $(IDEAL),$(PLOT_DIR)/pend_ideal.txt) \
	    $(PLOT_DIR)
	@echo "plots: $(PLOT_DIR)/pend.svg $(PLOT_DIR)/pend.png"

# The study with its defaults (settle, margin, map, scale, wordlength): tables, data and plots in
# study/.
study: configure-run
	@command -v gnuplot >/dev/null || \
	    { echo "make study needs gnuplot: apt-get install gnuplot-nox"; exit 1; }
	$(CMAKE) --build $(BUILD_DIR)/run --target pend_study -j $(JOBS)
	tools/plot/study.sh $(BUILD_DIR)/run/bin/pend_study study

# The plots the README shows, refreshed in docs/ from make plot and make study.
docs: plot study
	mkdir -p docs
	cp $(PLOT_DIR)/pend.svg $(PLOT_DIR)/pend.png docs/
	cp study/study_tail.png study/study_margin.png study/study_map.png study/study_scale.png \
	    study/study_wordlength.png docs/

configure-test:
	$(CMAKE) -S . -B $(BUILD_DIR)/test -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON \
	    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DWARNINGS_AS_ERRORS=$(WERROR) >/dev/null

test: configure-test
	$(CMAKE) --build $(BUILD_DIR)/test -j $(JOBS)
	ctest --test-dir $(BUILD_DIR)/test --output-on-failure -j $(JOBS)

# Mutation testing: plants single faults in the sources, one at a time, and gives the share the
# tests catch and the survivors, e.g. MUTATE_ARGS="--files 'study/*/*.cpp' --sample 120 --jobs 6".
MUTATE_ARGS ?=
mutate:
	python3 tools/checks/mutate.py $(MUTATE_ARGS)

# This build's trace against the committed hash of the reference trace: on any CPU, the same
# hash means this build computes the same bits as the builds the matrix proves.
check-trace:
	$(CMAKE) -S . -B $(BUILD_DIR)/check-trace -DBUILD_TESTING=OFF \
	    -DWARNINGS_AS_ERRORS=$(WERROR) >/dev/null
	$(CMAKE) --build $(BUILD_DIR)/check-trace --target trace -j $(JOBS)
	$(CMAKE) -DTRACE=$(BUILD_DIR)/check-trace/bin/trace -DEXPECTED=reference/pins/trace.sha256 \
	    -DOUTPUT=$(BUILD_DIR)/check-trace/trace.txt -P tools/checks/check_trace.cmake

# Every pin from the independent model (reference/model): rewrites reference/pins/ (the run
# hashes the loop tests read, the trace's and the small map's hashes), and prints them.
pins:
	python3 reference/model/model.py pins --write

# Every compiler, flag set and CPU against the native build, on the bits.
matrix:
	tools/checks/matrix.sh $(BUILD_DIR)/matrix

# The whole test suite, the program and the trace tool under GCC's and Clang's sanitizers.
sanitize:
	@set -e; for cc in gcc clang; do \
	    CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) CTEST_PARALLEL_LEVEL=$(JOBS) \
	        $(CMAKE) --workflow --preset sanitize-$$cc; \
	    tmp=$$(mktemp -d); (cd $$tmp && $(CURDIR)/$(BUILD_DIR)/sanitize-$$cc/bin/questions_4_6); \
	    rm -rf $$tmp; \
	    $(BUILD_DIR)/sanitize-$$cc/bin/trace >/dev/null; \
	    echo "sanitize-$$cc: tests, program and trace clean"; \
	done

# The controller's object code is integer-only (Cortex-M0 and host), with its M0 code size.
check-integer: configure-test
	$(CMAKE) --build $(BUILD_DIR)/test --target check_integer -j $(JOBS)

# The controller on an emulated Cortex-M0 in closed loop with the host: same bits as the host
# build, a planted fault caught, and the cycles per update. DESIGN=FILE runs a design's loop, the
# firmware built with its tables.
DESIGN ?=
pil:
	$(CMAKE) -S . -B $(BUILD_DIR)/pil -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
	    -DBUILD_TOOLS=OFF -DWARNINGS_AS_ERRORS=$(WERROR) \
	    -DPIL_DESIGN=$(if $(DESIGN),$(abspath $(DESIGN))) >/dev/null
	$(CMAKE) --build $(BUILD_DIR)/pil --target pil_run -j $(JOBS)

# Time per call and the maps' cost and speed-up (Google Benchmark: wall clock, printed beside
# their goals, never a failure), then the deterministic figures, which fail the run when a goal is
# missed: instructions per call (callgrind; the study's table controller within 1.5 times the
# compile-time kernel), instructions per loop step of the map in lockstep lanes (callgrind) and the
# heap blocks of a whole run (valgrind); between them the map beside its JIT peer (bench-peer
# below). Every step runs and prints its figures whatever an earlier one gave.
BENCH_ARGS ?=
# The deterministic figures against their goals; sets status=1 on a miss.
BENCH_COUNTS = bench/icount.sh $(BUILD_DIR)/bench/bin/icount Controller::update=100 \
	    Plant::update=90 "TableController<(Overflow)0, (Rounding)0>::update=1.5*Controller::update" \
	    || status=1; \
	bench/map_icount.sh $(BUILD_DIR)/bench/bin/map_icount AVX2=55 || status=1; \
	bench/heap.sh $(BUILD_DIR)/bench/bin/questions_4_6 2 || status=1
# The map's JIT peer, reference/jit_peer.py: the map as a user would write it in numba, checked against
# the model bit for bit and against pend_study map cell for cell (a difference fails), then both
# timed on one thread and all (wall clock, never a failure). Skipped without python3-numba, which
# Debian installs for /usr/bin/python3 (a pyenv or venv python3 ahead on PATH lacks it); under CI
# that fails.
PEER_PYTHON ?= $(if $(wildcard /usr/bin/python3),/usr/bin/python3,python3)
BENCH_PEER = $(PEER_PYTHON) reference/jit_peer.py \
	    --pend-study $(BUILD_DIR)/bench/bin/pend_study; \
	rc=$$?; [ $$rc -eq 0 ] || [ $$rc -eq 77 ] || status=1
configure-bench:
	$(CMAKE) -S . -B $(BUILD_DIR)/bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
	    -DBUILD_BENCHMARKS=ON -DWARNINGS_AS_ERRORS=$(WERROR) >/dev/null

bench: configure-bench
	$(CMAKE) --build $(BUILD_DIR)/bench -j $(JOBS)
	@status=0; \
	$(BUILD_DIR)/bench/bin/bench $(BENCH_ARGS) || status=1; \
	$(BUILD_DIR)/bench/bin/study_bench --benchmark_repetitions=3 $(BENCH_ARGS) || status=1; \
	echo; $(BENCH_PEER); \
	echo; echo "deterministic, goals checked:"; \
	$(BENCH_COUNTS); \
	if [ $$status -ne 0 ]; then echo "bench: FAILED (a deterministic goal missed or a step failed)"; fi; \
	exit $$status

bench-peer: configure-bench
	$(CMAKE) --build $(BUILD_DIR)/bench --target pend_study -j $(JOBS)
	@status=0; $(BENCH_PEER); exit $$status

# The deterministic figures of make bench alone.
bench-counts: configure-bench
	$(CMAKE) --build $(BUILD_DIR)/bench --target icount map_icount questions_4_6 -j $(JOBS)
	@status=0; $(BENCH_COUNTS); exit $$status

# The output blocks of the README and of docs/ against the commands that produce them, every
# block (the cycle table, the matrix and the bench figures need what make pil, make matrix and
# make bench need); the CTest case docs_check takes the blocks that need only the test build.
# docs-update rewrites the blocks from the commands.
docs-check docs-update: configure-test
	$(CMAKE) --build $(BUILD_DIR)/test -j $(JOBS)
	python3 tools/checks/docs_check.py --all $(if $(filter docs-update,$@),--update) \
	    --env BUILD=$(BUILD_DIR)/test README.md $(wildcard docs/*.md)

# Format check, clang-tidy (the host build's sources on its compile_commands.json; the firmware's
# on the Cortex-M0 tree's, target firmware-tidy), cppcheck.
lint: configure-test
	clang-format --dry-run --Werror $(SOURCES)
	clang-tidy -p $(BUILD_DIR)/test --quiet src/*.cpp apps/*.cpp study/*/*.cpp
	cppcheck --enable=warning,style,performance,portability --std=c++20 --error-exitcode=1 \
	    --inline-suppr --suppress=missingIncludeSystem -q -I src $(addprefix -I ,$(wildcard study/*)) \
	    src/ apps/ study/
	clang-tidy -p $(BUILD_DIR)/test --quiet target/host/*.cpp target/faults/*.cpp
	cppcheck --enable=warning,style,performance,portability --std=c++20 --error-exitcode=1 \
	    --inline-suppr --suppress=missingIncludeSystem -q -I src -I target/host -I target/firmware \
	    target/
	$(CMAKE) --build $(BUILD_DIR)/test --target firmware-tidy

format:
	clang-format -i $(SOURCES)

clean:
	rm -rf $(BUILD_DIR)
