qznn_test(push_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/event_manager_test.cpp ${CMAKE_CURRENT_LIST_DIR}/channel_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/sender_test.cpp ${CMAKE_CURRENT_LIST_DIR}/list_pieces_test.cpp
  LIBS qznn_push qznn_client_codec)
