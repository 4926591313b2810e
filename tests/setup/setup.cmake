# The set-up scripts: the page server's start and stop (scripts/web).
add_test(NAME setup_page_server_test COMMAND ${CMAKE_CURRENT_LIST_DIR}/run-page-server-test)
# Both this test and the browser test install and build web/: never at the same time.
set_tests_properties(setup_page_server_test PROPERTIES TIMEOUT 300 RESOURCE_LOCK web_package)
# ./dev stop: the drain's deadline and the second signal come before any SIGKILL.
add_test(NAME setup_dev_stop_test COMMAND ${CMAKE_CURRENT_LIST_DIR}/run-dev-stop-test)
set_tests_properties(setup_dev_stop_test PROPERTIES TIMEOUT 120)
