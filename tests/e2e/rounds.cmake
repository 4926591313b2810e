qznn_test(e2e_rounds_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/rounds_test.cpp LIBS qznn_app qznn_e2e_client)
