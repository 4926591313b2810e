qznn_test(audit_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/audit_test.cpp LIBS qznn_audit_core qznn_deal qznn_store)
add_dependencies(audit_test qznn-audit)
