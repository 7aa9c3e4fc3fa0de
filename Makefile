# The two commands of the README and the benchmarks' build; each installs what is missing first.
#   make run    build the release tree's ulvoxen executable and start its window
#   make test   build the dev tree and run every test, the fuzz targets' replay cases among them
#   make fuzz   build the instrumented libFuzzer tree and fuzz every target (scripts/fuzz-smoke.sh)
#   make fuzz-app  the same for the opt-in tree of the targets over the history and the message service
#   make bench  build the benchmark programs, optimised, in the release tree (build/release/bench/)
#   make bench-check  compile the benchmarks in the dev tree, which `make test` leaves out, so they keep compiling
# JOBS sets the build parallelism (default: all cores).

SHELL := /bin/bash
JOBS ?= $(shell nproc)

# ccache hits across fresh build folders and checkouts need these.
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: run test fuzz bench bench-check

run:
	scripts/install-deps.sh
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target ulvoxen
	build/release/shell/app/ulvoxen

# The fuzz targets run inside ctest as replay programs over the dev tree's
# own libraries (label fuzz-replay): seeds, regressions and cheap mutations.
# A failed run ends with each failed test and the lines that say why, where
# the tail of a long log keeps them.
test:
	scripts/install-deps.sh
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)
	ctest --preset dev -j $(JOBS) --output-on-failure || { status=$$?; scripts/test-failures.py build/dev; exit $$status; }

# Coverage-guided fuzzing in the instrumented tree, which builds every library
# a second time: for long runs by hand (FUZZ_SECONDS, FUZZ_PRESET=fuzz-deep).
fuzz:
	scripts/install-deps.sh --fuzz
	JOBS=$(JOBS) scripts/fuzz-smoke.sh

# The targets that stand on the encrypted history and the message service,
# in an instrumented tree of their own: it builds the application's libraries
# a second time, so `make fuzz` leaves them to this.
.PHONY: fuzz-app
fuzz-app:
	scripts/install-deps.sh --fuzz
	FUZZ_PRESET=fuzz-app JOBS=$(JOBS) scripts/fuzz-smoke.sh

# What `make test` runs (the long road tests apart, as there), under
# AddressSanitizer and UndefinedBehaviorSanitizer: for changes that touch
# lifetimes, sockets or the test beds.
.PHONY: test-asan
test-asan:
	scripts/install-deps.sh
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	UBSAN_OPTIONS=print_stacktrace=1 ctest --preset asan -j $(JOBS) --output-on-failure

bench:
	scripts/install-deps.sh
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target ulvox_benches

bench-check:
	scripts/install-deps.sh
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS) --target ulvox_benches
