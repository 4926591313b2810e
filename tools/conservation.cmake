# The money conservation checker build/qznn-conservation; its checks in a library of their own,
# which the bots use too.
add_library(qznn_conservation_core STATIC ${CMAKE_CURRENT_LIST_DIR}/conservation/conservation.cpp)
target_include_directories(qznn_conservation_core PUBLIC ${CMAKE_CURRENT_LIST_DIR}/conservation)
target_link_libraries(qznn_conservation_core PUBLIC qznn_store qznn_lib qznn_options)
add_executable(qznn-conservation ${CMAKE_CURRENT_LIST_DIR}/conservation/main.cpp)
target_link_libraries(qznn-conservation PRIVATE qznn_conservation_core qznn_tool_config)
