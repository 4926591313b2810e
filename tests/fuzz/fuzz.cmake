# A bounded run of the libFuzzer targets (about a minute in all) in every test run; `./dev fuzz`
# runs them longer. They build with clang in a directory of their own inside this build tree.
find_program(QZNN_CLANGXX clang++)
if(QZNN_CLANGXX)
  add_test(NAME fuzz_bounded COMMAND ${PROJECT_SOURCE_DIR}/scripts/fuzz all 20 ${PROJECT_BINARY_DIR}/fuzz)
  set_tests_properties(fuzz_bounded PROPERTIES TIMEOUT 900 LABELS fuzz ENVIRONMENT FUZZ_SEED=20261220)
else()
  message(WARNING "clang++ not found: the bounded fuzz run is not part of the tests (scripts/install-deps)")
endif()
