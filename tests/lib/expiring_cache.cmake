qznn_test(lib_expiring_cache_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/expiring_cache_test.cpp LIBS qznn_lib)
