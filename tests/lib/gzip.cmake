qznn_test(lib_gzip_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gzip_test.cpp LIBS qznn_lib)
