# The bot and load client build/qznn-bots. Its pieces in a library of their own, so tests reach
# the checks that every bot makes.
add_library(qznn_bots_core STATIC ${CMAKE_CURRENT_LIST_DIR}/bots/round_watch.cpp ${CMAKE_CURRENT_LIST_DIR}/bots/stats.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bots/bot.cpp ${CMAKE_CURRENT_LIST_DIR}/bots/accounts.cpp)
target_include_directories(qznn_bots_core PUBLIC ${CMAKE_CURRENT_LIST_DIR}/bots)
target_link_libraries(qznn_bots_core PUBLIC qznn_client_codec qznn_proto qznn_store qznn_lib qznn_options)
add_executable(qznn-bots ${CMAKE_CURRENT_LIST_DIR}/bots/main.cpp)
target_link_libraries(qznn-bots PRIVATE qznn_bots_core qznn_conservation_core qznn_tool_config Boost::url)
