qznn_bench(push_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/push_bench.cpp LIBS qznn_push)
# The loopback WebSocket pairs of the push tests.
target_include_directories(push_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/push)
qznn_bench(snapshot_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/snapshot_bench.cpp LIBS qznn_push)
target_include_directories(snapshot_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/push)
