qznn_test(proto_game_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/game_proto_test.cpp LIBS qznn_proto)
