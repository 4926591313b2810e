qznn_test(bots_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/bots_test.cpp LIBS qznn_bots_core)
