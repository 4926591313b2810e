# The browser client played in headless Chromium against the built server (skipped without chromium).
add_test(NAME web_browser_test COMMAND ${CMAKE_CURRENT_LIST_DIR}/run-browser-tests ${PROJECT_BINARY_DIR})
set_tests_properties(web_browser_test PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
