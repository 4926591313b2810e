qznn_bench(bench_libcore SOURCES ${CMAKE_CURRENT_LIST_DIR}/libcore_bench.cpp LIBS qznn_lib)
