qznn_test(lib_error_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/error_test.cpp LIBS qznn_lib)
