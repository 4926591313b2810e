# A bounded run of the libFuzzer targets in every test run: a fixed number of inputs from a fixed
# seed over the committed corpus alone, so that every machine runs the same inputs whatever its
# speed (`./dev fuzz` is the open-ended search). They build with clang in a directory of their own
# inside this build tree.
find_program(QZNN_CLANGXX clang++)
# Inputs per target; a plain variable, not a cached one, so that every build dir runs the same count.
set(QZNN_FUZZ_RUNS 100000)
if(QZNN_CLANGXX)
  add_test(NAME fuzz_bounded COMMAND ${PROJECT_SOURCE_DIR}/scripts/fuzz bounded ${QZNN_FUZZ_RUNS} ${PROJECT_BINARY_DIR}/fuzz)
  set_tests_properties(fuzz_bounded PROPERTIES TIMEOUT 900 LABELS fuzz ENVIRONMENT FUZZ_SEED=20261220)
else()
  message(WARNING "clang++ not found: the bounded fuzz run is not part of the tests (scripts/install-deps)")
endif()
