qznn_test(audit_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/audit_e2e_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/http/http_fixture.cpp
  LIBS qznn_app qznn_e2e_client)
target_include_directories(audit_e2e_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/http)
add_dependencies(audit_e2e_test qznn-audit)
