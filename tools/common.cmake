# What the tools share: the usage line of a refused command line (nothing else, so the floor can
# use it and stay Beast alone), and the server's configuration and database.
add_library(qznn_tool_common STATIC ${CMAKE_CURRENT_LIST_DIR}/common/usage.cpp)
target_include_directories(qznn_tool_common PUBLIC ${CMAKE_CURRENT_LIST_DIR}/common)
target_link_libraries(qznn_tool_common PUBLIC qznn_options)
add_library(qznn_tool_config STATIC ${CMAKE_CURRENT_LIST_DIR}/common/tool_config.cpp)
target_include_directories(qznn_tool_config PUBLIC ${CMAKE_CURRENT_LIST_DIR}/common)
target_link_libraries(qznn_tool_config PUBLIC qznn_tool_common qznn_store qznn_lib qznn_options)
