# The game client's frame codec, shared by the bots and the whole-server tests.
add_library(qznn_client_codec STATIC ${CMAKE_CURRENT_LIST_DIR}/client/frame_codec.cpp)
target_include_directories(qznn_client_codec PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qznn_client_codec PUBLIC qznn_lib qznn_options)
