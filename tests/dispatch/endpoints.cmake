qznn_test(endpoints_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/endpoints_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/http/http_fixture.cpp
  LIBS qznn_dispatch)
target_include_directories(endpoints_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/http)
