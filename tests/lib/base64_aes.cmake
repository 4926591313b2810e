qznn_test(lib_base64_aes_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/base64_aes_test.cpp LIBS qznn_lib)
