qznn_test(e2e_gateway_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gateway_test.cpp LIBS qznn_app qznn_e2e_client)
