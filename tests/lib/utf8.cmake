qznn_test(lib_utf8_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/utf8_test.cpp LIBS qznn_lib)
