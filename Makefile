# Quick start: `make run` builds the program and runs it here, leaving pend.txt in this folder;
# `make test` builds everything and runs every test.
BUILD_DIR ?= build
CMAKE ?= cmake
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# Under CI every warning is an error.
WERROR := $(if $(CI),ON,OFF)

.PHONY: run test clean

run:
	$(CMAKE) -S . -B $(BUILD_DIR)/run -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
	    -DWARNINGS_AS_ERRORS=$(WERROR) >/dev/null
	$(CMAKE) --build $(BUILD_DIR)/run --target questions_4_6 -j $(JOBS)
	$(BUILD_DIR)/run/questions_4_6

test:
	$(CMAKE) -S . -B $(BUILD_DIR)/test -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON \
	    -DWARNINGS_AS_ERRORS=$(WERROR) >/dev/null
	$(CMAKE) --build $(BUILD_DIR)/test -j $(JOBS)
	ctest --test-dir $(BUILD_DIR)/test --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR)
