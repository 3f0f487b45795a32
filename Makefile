# Quick start: `make run` builds the program and runs it here, leaving pend.txt in this folder;
# `make test` builds everything and runs every test.
BUILD_DIR ?= build
CMAKE ?= cmake
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# Under CI every warning is an error.
WERROR := $(if $(CI),ON,OFF)
SOURCES := $(wildcard src/*.cpp src/*.h companions/*.cpp companions/*.h tests/*.cpp tools/*.cpp bench/*.cpp bench/*.h)
SOURCES += $(wildcard target/*.cpp target/*.h target/firmware/*.cpp target/firmware/*.h)

.DEFAULT_GOAL := run
.PHONY: configure-run run configure-test test check-trace matrix sanitize lint format check-integer bench plot pil study clean

configure-run:
	$(CMAKE) -S . -B $(BUILD_DIR)/run -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
	    -DBUILD_TOOLS=OFF -DWARNINGS_AS_ERRORS=$(WERROR) >/dev/null

run: configure-run
	$(CMAKE) --build $(BUILD_DIR)/run --target questions_4_6 -j $(JOBS)
	$(BUILD_DIR)/run/questions_4_6

# Both runs here (pend.txt, pend_ideal.txt and the report), then pend.svg and pend.png, copied to
# docs/ for the README.
plot: configure-run
	@command -v gnuplot >/dev/null || \
	    { echo "make plot needs gnuplot: apt-get install gnuplot-nox"; exit 1; }
	$(CMAKE) --build $(BUILD_DIR)/run --target questions_4_6 pend_ideal -j $(JOBS)
	$(BUILD_DIR)/run/questions_4_6
	$(BUILD_DIR)/run/companions/pend_ideal
	tools/plot.sh .
	mkdir -p docs && cp pend.svg pend.png docs/

# The study with its defaults (settle, margin, map): tables and plots in study/, plots copied to
# docs/ for the README.
study: configure-run
	@command -v gnuplot >/dev/null || \
	    { echo "make study needs gnuplot: apt-get install gnuplot-nox"; exit 1; }
	$(CMAKE) --build $(BUILD_DIR)/run --target pend_study -j $(JOBS)
	tools/study.sh $(BUILD_DIR)/run/companions/pend_study study
	mkdir -p docs && cp study/study_tail.png study/study_margin.png study/study_map.png docs/

configure-test:
	$(CMAKE) -S . -B $(BUILD_DIR)/test -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON \
	    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DWARNINGS_AS_ERRORS=$(WERROR) >/dev/null

test: configure-test
	$(CMAKE) --build $(BUILD_DIR)/test -j $(JOBS)
	ctest --test-dir $(BUILD_DIR)/test --output-on-failure -j $(JOBS)

# This build's trace against the committed hash of the reference trace: on any CPU, the same
# hash means this build computes the same bits as the builds the matrix proves.
check-trace:
	$(CMAKE) -S . -B $(BUILD_DIR)/check-trace -DBUILD_TESTING=OFF \
	    -DWARNINGS_AS_ERRORS=$(WERROR) >/dev/null
	$(CMAKE) --build $(BUILD_DIR)/check-trace --target trace -j $(JOBS)
	$(CMAKE) -DTRACE=$(BUILD_DIR)/check-trace/tools/trace -DEXPECTED=tools/trace.sha256 \
	    -DOUTPUT=$(BUILD_DIR)/check-trace/trace.txt -P tools/check_trace.cmake

# Every compiler, flag set and CPU against the native build, on the bits.
matrix:
	tools/matrix.sh $(BUILD_DIR)/matrix

# The whole test suite, the program and the trace tool under GCC's and Clang's sanitizers.
sanitize:
	@set -e; for cc in gcc clang; do \
	    CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) CTEST_PARALLEL_LEVEL=$(JOBS) \
	        $(CMAKE) --workflow --preset sanitize-$$cc; \
	    tmp=$$(mktemp -d); (cd $$tmp && $(CURDIR)/$(BUILD_DIR)/sanitize-$$cc/questions_4_6); \
	    rm -rf $$tmp; \
	    $(BUILD_DIR)/sanitize-$$cc/tools/trace >/dev/null; \
	    echo "sanitize-$$cc: tests, program and trace clean"; \
	done

# The controller's object code is integer-only (Cortex-M0 and host), with its M0 code size.
check-integer: configure-test
	$(CMAKE) --build $(BUILD_DIR)/test --target pendulum -j $(JOBS)
	tools/check_integer.sh $(BUILD_DIR)/test/CMakeFiles/pendulum.dir/src/controller.cpp.o \
	    $(BUILD_DIR)/check-integer

# The controller on an emulated Cortex-M0 in closed loop with the host: same bits as the host
# build, a planted fault caught, and the cycles per update.
pil:
	$(CMAKE) -S . -B $(BUILD_DIR)/pil -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
	    -DBUILD_TOOLS=OFF -DWARNINGS_AS_ERRORS=$(WERROR) >/dev/null
	$(CMAKE) --build $(BUILD_DIR)/pil --target questions_4_6 pil_host -j $(JOBS)
	target/pil.sh $(BUILD_DIR)/pil $(BUILD_DIR)/pil-work

# Time per call (Google Benchmark), instructions per call (callgrind, checked against the goals),
# the study's map scalar and in lockstep lanes (time beside its goals; instructions per loop step,
# checked) and the heap blocks of a whole run.
BENCH_ARGS ?=
bench:
	$(CMAKE) -S . -B $(BUILD_DIR)/bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
	    -DBUILD_BENCHMARKS=ON -DWARNINGS_AS_ERRORS=$(WERROR) >/dev/null
	$(CMAKE) --build $(BUILD_DIR)/bench -j $(JOBS)
	$(BUILD_DIR)/bench/bench/bench $(BENCH_ARGS)
	$(BUILD_DIR)/bench/bench/study_bench --benchmark_repetitions=3 $(BENCH_ARGS)
	bench/icount.sh $(BUILD_DIR)/bench/bench/icount Controller::update=100 Plant::update=90
	bench/map_icount.sh $(BUILD_DIR)/bench/bench/map_icount AVX2=55
	@tmp=$$(mktemp -d); cd $$tmp && valgrind $(CURDIR)/$(BUILD_DIR)/bench/questions_4_6 2>&1 | \
	    sed -n 's/.*total heap usage: /whole run, heap: /p'; rm -rf $$tmp

# Format check, clang-tidy on the program, cppcheck.
lint: configure-test
	clang-format --dry-run --Werror $(SOURCES)
	clang-tidy -p $(BUILD_DIR)/test --quiet src/*.cpp companions/*.cpp
	cppcheck --enable=warning,style,performance,portability --std=c++20 --error-exitcode=1 \
	    --inline-suppr --suppress=missingIncludeSystem -q -I src -I companions src/ companions/
	clang-tidy -p $(BUILD_DIR)/test --quiet target/*.cpp
	cppcheck --enable=warning,style,performance,portability --std=c++20 --error-exitcode=1 \
	    --inline-suppr --suppress=missingIncludeSystem -q -I src -I target -I target/firmware target/

format:
	clang-format -i $(SOURCES)

clean:
	rm -rf $(BUILD_DIR)
