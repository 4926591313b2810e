# Process tests run the real binary; build it before them.
qznn_test(app_startup_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/startup_test.cpp LIBS qznn_app)
add_dependencies(app_startup_test qznn)
# The process's components started and stopped twice in one process, on the test database.
qznn_test(app_components_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_test.cpp LIBS qznn_app)
# The metrics listener, readiness and the shutdown drain of the real binary (promtool, prometheus),
# and the load tool against that drain.
qznn_test(app_operations_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/operations_test.cpp LIBS qznn_app qznn_e2e_client)
add_dependencies(app_operations_test qznn qznn-conservation qznn-bots)
# The operators' alerting rules: valid, and firing on the cases their unit tests describe.
add_test(NAME prometheus_alert_rules_check COMMAND promtool check rules ${PROJECT_SOURCE_DIR}/conf/prometheus/qznn-alerts.yml)
add_test(NAME prometheus_alert_rules_test COMMAND promtool test rules ${CMAKE_CURRENT_LIST_DIR}/qznn-alerts-test.yml)
