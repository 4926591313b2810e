qznn_test(floor_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/floor_test.cpp LIBS qznn_floor_core)
