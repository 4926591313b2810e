qznn_test(dispatch_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/perform_test.cpp ${CMAKE_CURRENT_LIST_DIR}/room_test.cpp
  LIBS qznn_app qznn_e2e_client)
