# The whole server with a business endpoint slower than the gateway's time-out (about 10 s).
qznn_test(soak_slow_business_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/slow_business_test.cpp LIBS qznn_app qznn_e2e_client)
