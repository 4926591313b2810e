qznn_test(store_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/database_test.cpp ${CMAKE_CURRENT_LIST_DIR}/users_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/orders_test.cpp ${CMAKE_CURRENT_LIST_DIR}/open_log_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/grown_tables_test.cpp
  LIBS qznn_store)
