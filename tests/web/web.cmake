# The browser client played in headless Chromium against the built server (fails without chromium or node: never skipped).
add_test(NAME web_browser_test COMMAND ${CMAKE_CURRENT_LIST_DIR}/run-browser-tests ${PROJECT_BINARY_DIR})
# It shares web/ (npm ci, the build) with setup_page_server_test: never at the same time.
set_tests_properties(web_browser_test PROPERTIES TIMEOUT 600 RESOURCE_LOCK web_package)
# The client library (web/client) against the real server, and its node example.
add_test(NAME web_client_test COMMAND ${CMAKE_CURRENT_LIST_DIR}/run-client-tests ${PROJECT_BINARY_DIR})
set_tests_properties(web_client_test PROPERTIES TIMEOUT 300 RESOURCE_LOCK web_package)
