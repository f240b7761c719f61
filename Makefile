# Thin wrapper over CMake. `make test` is the test command of the README and of CI.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps configure build test unit e2e demo bench format clean

all: build

deps:
	scripts/install-deps

configure:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: deps build
	cd $(BUILD_DIR) && ctest --output-on-failure -j 2 --timeout 300

unit: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j 2 -L unit

e2e: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j 2 -L e2e

demo: deps build
	scripts/demo

bench: build
	KWS_WITH_BENCH=1 scripts/install-deps
	bench/ping/run.sh
	bench/service_call/run.sh
	bench/pool/run.sh
	bench/queue/run.sh

# clang-format over every C++ file of the tree, with the committed .clang-format.
format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf $(BUILD_DIR)
