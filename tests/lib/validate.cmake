qznn_test(validate_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/validate_test.cpp LIBS qznn_lib)
