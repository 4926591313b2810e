qznn_test(rendezvous_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/rendezvous_test.cpp LIBS qznn_lib)
