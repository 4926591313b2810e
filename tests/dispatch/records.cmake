qznn_test(records_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/records_test.cpp LIBS qznn_dispatch)
