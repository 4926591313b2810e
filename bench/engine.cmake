qznn_bench(bench_engine SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_bench.cpp LIBS qznn_lib)
