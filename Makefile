# kelb-tak: `make run` sets up, builds and starts the server; `make test` sets up, builds and runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)
# Tests at once in `make test`: three a processor, since most of a test's
# time is spent waiting on sockets, child processes and browsers; each test
# says how many of these slots it keeps busy (ctest's PROCESSORS).
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 3 )))
CMAKE_FLAGS ?=
ARGS ?=
# More ctest arguments for `make test`, such as --repeat until-fail:3 or -R NAME.
CTEST_ARGS ?=
FUZZ_SECONDS ?= 3
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: all setup configure build build-fuzz test run bench config-reference test-asan test-tsan fuzz fuzz-smoke format clean

all: build

setup:
	@scripts/setup

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(TEST_JOBS) --timeout 600 $(CTEST_ARGS)

run: build
	@$(BUILD)/kelb-tak run $(ARGS)

# Regenerates docs/configuration.md from the code's description of config.json.
config-reference: configure
	@cmake --build $(BUILD) -j $(JOBS) --target config-reference
	@$(BUILD)/config-reference > docs/configuration.md

bench: configure
	@scripts/bench $(BUILD)

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan:
	@$(MAKE) --no-print-directory BUILD=build-asan CMAKE_FLAGS="-DKELB_SANITIZE=ON -DKELB_BENCH=OFF" build
	@ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build-asan --output-on-failure -j $(JOBS) --timeout 900

# The whole suite under ThreadSanitizer; scripts/tsan.supp names the reports
# that come from outside code and why they are not races.
test-tsan:
	@$(MAKE) --no-print-directory BUILD=build-tsan CMAKE_FLAGS="-DKELB_TSAN=ON -DKELB_BENCH=OFF" build
	@TSAN_OPTIONS="suppressions=$(CURDIR)/scripts/tsan.supp $(TSAN_OPTIONS)" ctest --test-dir build-tsan --output-on-failure -j $(JOBS) --timeout 900

# libFuzzer targets, built with clang. `make test` replays their seed corpora
# with the main build instead; `make fuzz-smoke` fuzzes each for a few seconds.
build-fuzz: setup
	@CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELB_FUZZ=ON >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target fuzzers

fuzz-smoke: build-fuzz
	@scripts/fuzz build-fuzz $(FUZZ_SECONDS)

fuzz: build-fuzz
	@scripts/fuzz build-fuzz $(or $(SECONDS),600)

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	@rm -rf build build-asan build-tsan build-fuzz
