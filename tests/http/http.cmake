qznn_test(http_server_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_test.cpp ${CMAKE_CURRENT_LIST_DIR}/http_fixture.cpp
  LIBS qznn_http)
qznn_test(http_client_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_test.cpp ${CMAKE_CURRENT_LIST_DIR}/http_fixture.cpp
  LIBS qznn_http)
