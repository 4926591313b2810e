qznn_test(lib_config_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_test.cpp LIBS qznn_lib)
