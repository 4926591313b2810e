qznn_test(payout_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/payout_test.cpp LIBS qznn_engine)
qznn_test(round_log_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/round_log_test.cpp LIBS qznn_engine qznn_store qznn_push qznn_client_codec)
qznn_test(stake_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/stake_test.cpp LIBS qznn_engine qznn_store qznn_push qznn_client_codec)
qznn_test(round_start_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/round_start_test.cpp LIBS qznn_engine qznn_store qznn_push qznn_client_codec)
