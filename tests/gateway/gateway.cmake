qznn_test(gateway_codec_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/codec_test.cpp LIBS qznn_gateway qznn_e2e_client)
