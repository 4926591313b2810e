# The game client of the whole-server tests, a library for every test that speaks to /connect.
add_library(qznn_e2e_client STATIC ${CMAKE_CURRENT_LIST_DIR}/ws_client.cpp)
target_include_directories(qznn_e2e_client PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(qznn_e2e_client PUBLIC qznn_client_codec qznn_lib qznn_options)
