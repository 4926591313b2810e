# docs/PROTOCOL.md against game.proto's descriptors, the dispatch table and the error texts in src/.
qznn_test(protocol_doc_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/protocol_doc_test.cpp
  LIBS qznn_dispatch qznn_gateway qznn_proto)
