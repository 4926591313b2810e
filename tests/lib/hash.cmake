qznn_test(hash_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hash_test.cpp LIBS qznn_lib)
