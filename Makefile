# The two commands of the README: `make run` and `make test`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)

.PHONY: run test test-tsan stop build build-asan deps format clean fuzz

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

# The engine's and the whole server's tests under ThreadSanitizer, in build-tsan. Its lock-order
# detector is off: the engine tests' reset holds every room's lock at once, past its limit of 64 (the
# locks' own watchdog still ends a deadlock).
TSAN_TESTS := engine_test engine_instance_test round_start_test stake_test round_log_test payout_test \
	e2e_rounds_test e2e_gateway_test
test-tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS) --target $(TSAN_TESTS)
	@TSAN_OPTIONS=$${TSAN_OPTIONS:-halt_on_error=1:detect_deadlocks=0:suppressions=$(CURDIR)/tests/tsan.supp} scripts/run-tests build-tsan -E '_NOT_BUILT$$|^(web_browser_test|soak_.*|fuzz_bounded)$$'

# Each fuzz target for FUZZ_SECONDS on its committed corpus (clang, in build-fuzz).
FUZZ_SECONDS ?= 600
fuzz: deps
	@scripts/fuzz all $(FUZZ_SECONDS)

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build build-asan build-tsan
