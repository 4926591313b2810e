qznn_test(lib_decimal_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/decimal_test.cpp LIBS qznn_lib)
