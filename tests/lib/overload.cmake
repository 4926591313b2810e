qznn_test(lib_overload_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/overload_test.cpp LIBS qznn_lib)
