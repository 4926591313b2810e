# Shortcuts for those who have make: every target runs ./dev, which needs only bash.
SHELL := /bin/bash

.PHONY: run test test-tsan stop fuzz tidy format clean

run test test-tsan stop:
	@./dev $@

FUZZ_SECONDS ?= 600
fuzz:
	@./dev fuzz $(FUZZ_SECONDS)

# clang-tidy (.clang-tidy) over every file of the asan build; fails on any finding.
tidy:
	@./dev tidy

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build build-asan build-tsan
