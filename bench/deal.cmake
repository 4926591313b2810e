qznn_bench(deal_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/deal_bench.cpp ${PROJECT_SOURCE_DIR}/src/engine/cards.cpp
  LIBS qznn_deal OpenSSL::Crypto)
