qznn_test(wire_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/wire_test.cpp LIBS qznn_wire)
