# Thin wrapper over CMake. `make test` is the test command of the README and of CI.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps configure build test unit e2e demo bench fuzz sanitize tsan format clean package

all: build

deps:
	scripts/install-deps

# Configured once: a second configure changes the compile flags that pkg-config gives for libzmq
# (its private dependencies' include folders move between two flag lists), and every test that
# uses libzmq would be rebuilt by the next command. The build regenerates itself when a CMake file
# changes.
configure:
	@test -f $(BUILD_DIR)/CMakeCache.txt || cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: deps build
	cd $(BUILD_DIR) && ctest --output-on-failure -j 2 --timeout 300

unit: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j 2 -L unit

e2e: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j 2 -L e2e

# The Debian package of the build (packaging/): build/korvelws_<version>_<arch>.deb.
package: build
	cd $(BUILD_DIR) && cpack -G DEB

demo: deps build
	scripts/demo

bench: build
	KWS_WITH_BENCH=1 scripts/install-deps
	bench/ping/run.sh
	bench/service_call/run.sh
	bench/websocket/run.sh
	bench/pool/run.sh
	bench/queue/run.sh
	bench/batch/run.sh
	bench/connections/run.sh

# clang-format over every C++ file of the tree, with the committed .clang-format.
format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

# libFuzzer targets built with clang and the sanitizers in their own folder, each run for
# FUZZ_SECONDS (FUZZ_TARGETS: a subset by name).
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_CXX ?= clang++-16
FUZZ_TARGETS ?=
fuzz:
	KWS_WITH_FUZZ=1 scripts/install-deps
	cmake -S . -B $(FUZZ_DIR) -DKWS_FUZZ=ON -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target kws_fuzzers
	scripts/run-fuzzers $(FUZZ_DIR) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# The tests built with AddressSanitizer and UndefinedBehaviorSanitizer in their own folder
# (SANITIZE_TESTS: ctest arguments, "-L unit" for the unit tests only; SANITIZE_TARGETS: what to
# build, kws_unit_tests for the unit tests only). Configured once, as above.
SANITIZE_DIR ?= build-sanitize
SANITIZE_TESTS ?=
SANITIZE_TARGETS ?=
# -O1 and line tables only: what the sanitizers' reports need, built in less than half the time of
# -O2 -g (the Asio and Beast translation units dominate the build).
SANITIZE_OPT ?= -O1 -g1 -DNDEBUG
sanitize: deps
	@test -f $(SANITIZE_DIR)/CMakeCache.txt || \
		cmake -S . -B $(SANITIZE_DIR) -DKWS_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
			-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(SANITIZE_OPT)"
	cmake --build $(SANITIZE_DIR) -j $(JOBS) $(if $(SANITIZE_TARGETS),--target $(SANITIZE_TARGETS))
	scripts/run-sanitized $(SANITIZE_DIR) $(SANITIZE_TESTS)

# The threaded parts (the request threads and their hand-over, the deadline sweeper, the HTTPS and
# WebSocket transport end to end, the worker pools) built with ThreadSanitizer in their own
# folder and run there. Tests are picked by name (TSAN_TESTS: ctest arguments), the programs to
# build by target (TSAN_TARGETS); the run fails on any report, as with `make sanitize`.
TSAN_DIR ?= build-tsan
TSAN_TARGETS ?= kws_unit_tests e2e_transport e2e_websocket
TSAN_TESTS ?= -R "^(ContextRunners|DeadlineSweeper|Transport|WebSocket|PoolTest|ExecutorTest)[A-Za-z]*\."
TSAN_OPT ?= -O1 -g1 -DNDEBUG
tsan: deps
	@test -f $(TSAN_DIR)/CMakeCache.txt || \
		cmake -S . -B $(TSAN_DIR) -DKWS_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
			-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(TSAN_OPT)"
	cmake --build $(TSAN_DIR) -j $(JOBS) $(if $(TSAN_TARGETS),--target $(TSAN_TARGETS))
	scripts/run-sanitized $(TSAN_DIR) $(TSAN_TESTS)

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(TSAN_DIR)
