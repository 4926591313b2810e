# The deal auditor build/qznn-audit: its checks in a library of their own, so tests can reach them.
add_library(qznn_audit_core STATIC ${CMAKE_CURRENT_LIST_DIR}/audit/audit.cpp)
target_include_directories(qznn_audit_core PUBLIC ${CMAKE_CURRENT_LIST_DIR}/audit)
target_link_libraries(qznn_audit_core PUBLIC qznn_deal qznn_store qznn_lib qznn_options)
add_executable(qznn-audit ${CMAKE_CURRENT_LIST_DIR}/audit/main.cpp)
target_link_libraries(qznn-audit PRIVATE qznn_audit_core qznn_tool_config)
