# The two commands of the README: `make run` and `make test`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)

.PHONY: run test stop build build-asan deps format tidy clean fuzz

deps:
	@scripts/install-deps

build: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

build-asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)

run: build
	@scripts/devstack start var 13306 16379
	@scripts/provision var
	@scripts/make-config conf/config.yaml var/env 127.0.0.1:8080
	@scripts/web start var conf/config.yaml 127.0.0.1:8081
	@scripts/run-banner var
	@. var/env && exec build/qznn

stop:
	@scripts/web stop var
	@scripts/devstack stop var

test: build-asan
	@scripts/run-tests build-asan

# Each fuzz target for FUZZ_SECONDS on its committed corpus (clang, in build-fuzz).
FUZZ_SECONDS ?= 600
fuzz: deps
	@scripts/fuzz all $(FUZZ_SECONDS)

# clang-tidy (.clang-tidy) over every file of the asan build; fails on any finding.
tidy: build-asan
	@run-clang-tidy-14 -p build-asan -j $(JOBS) -quiet -extra-arg=-isystem$(CURDIR)/tests/fuzz/compat \
		'$(CURDIR)/(src|tools|tests|bench)/' > build-asan/tidy.log 2>&1 \
		|| { grep -E 'error:|warning:' build-asan/tidy.log | sort -u; exit 1; }

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build build-asan
