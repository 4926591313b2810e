qznn_test(period_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/period_test.cpp LIBS qznn_lib)
