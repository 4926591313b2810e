# Process tests run the real binary; build it before them.
qznn_test(app_startup_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/startup_test.cpp LIBS qznn_app)
add_dependencies(app_startup_test qznn)
