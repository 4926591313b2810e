qznn_test(deal_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/room_deal_test.cpp ${CMAKE_CURRENT_LIST_DIR}/hash_chain_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/refresher_test.cpp ${CMAKE_CURRENT_LIST_DIR}/deal_fixture.cpp
  LIBS qznn_deal)
