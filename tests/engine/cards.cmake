# The card functions are pure; the test links their source directly so it does not wait on the rest
# of the engine library.
qznn_test(cards_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cards_test.cpp ${PROJECT_SOURCE_DIR}/src/engine/cards.cpp
  LIBS qznn_lib)
