qznn_test(lib_json_bind_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_bind_test.cpp LIBS qznn_lib)
