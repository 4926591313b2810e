qznn_bench(lobby_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/lobby_bench.cpp LIBS qznn_engine qznn_store)
