# Shortcuts for those who have make: every target runs ./dev, which needs only bash.
SHELL := /bin/bash

.PHONY: run test test-tsan stop fuzz format clean

run test test-tsan stop:
	@./dev $@

FUZZ_SECONDS ?= 600
fuzz:
	@./dev fuzz $(FUZZ_SECONDS)

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build build-asan build-tsan
