# The two commands of the README; each installs what is missing first.
#   make run    build the release tree and run the application
#   make test   build the dev tree, run every test, then the fuzz smoke
# JOBS sets the build parallelism (default: all cores).

SHELL := /bin/bash
JOBS ?= $(shell nproc)

# ccache hits across fresh build folders and checkouts need these.
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: run test

run:
	scripts/install-deps.sh
	cmake --preset release
	cmake --build --preset release -j $(JOBS)
	@# The ulvoxen shell is not built yet: show what the build produced instead.
	@echo "Ulvoxen's application shell is not built yet. The release build produced:"
	@find build/release -path '*/CMakeFiles' -prune -o -type f \( -name '*.so' -o -name '*.a' -o -perm -u+x \) -print | sort

test:
	scripts/install-deps.sh --fuzz
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)
	ctest --preset dev -j $(JOBS) --output-on-failure
	JOBS=$(JOBS) scripts/fuzz-smoke.sh
