qznn_test(dispatch_lanes_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/lanes_test.cpp LIBS qznn_app qznn_e2e_client)
