qznn_test(store_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/database_test.cpp
  LIBS qznn_store)
