qznn_test(conservation_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/conservation_test.cpp
  LIBS qznn_conservation_core qznn_store)
