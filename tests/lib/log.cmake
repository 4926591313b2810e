qznn_test(lib_log_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_test.cpp LIBS qznn_lib)
