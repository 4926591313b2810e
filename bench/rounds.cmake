qznn_bench(rounds_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/rounds_bench.cpp LIBS qznn_engine qznn_store qznn_deal)
target_compile_definitions(rounds_bench PRIVATE QZNN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
