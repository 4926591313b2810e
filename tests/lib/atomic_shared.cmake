qznn_test(lib_atomic_shared_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/atomic_shared_test.cpp LIBS qznn_lib)
