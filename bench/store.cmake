qznn_bench(store_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/store_bench.cpp LIBS qznn_store)
target_compile_definitions(store_bench PRIVATE QZNN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
