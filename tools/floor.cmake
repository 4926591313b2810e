# build/qznn-floor: bare Beast servers and clients that give the WebSocket figures their floors.
# Beast and Asio only (and the tools' usage line), nothing of the server's own code, so the floor
# measures Beast alone.
add_library(qznn_floor_core STATIC ${CMAKE_CURRENT_LIST_DIR}/floor/floor_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/floor/floor_clients.cpp)
target_include_directories(qznn_floor_core PUBLIC ${CMAKE_CURRENT_LIST_DIR}/floor)
target_link_libraries(qznn_floor_core PUBLIC Boost::headers Boost::url qznn_options)
add_executable(qznn-floor ${CMAKE_CURRENT_LIST_DIR}/floor/main.cpp)
target_link_libraries(qznn-floor PRIVATE qznn_floor_core qznn_tool_common)
