qznn_test(engine_instance_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/game_instance_test.cpp LIBS qznn_engine)

add_executable(engine_lock_child ${CMAKE_CURRENT_LIST_DIR}/engine_lock_child.cpp)
target_link_libraries(engine_lock_child PRIVATE qznn_engine qznn_options)
qznn_test(engine_lock_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_lock_test.cpp LIBS qznn_lib)
add_dependencies(engine_lock_test engine_lock_child)

qznn_test(engine_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/seats_test.cpp ${CMAKE_CURRENT_LIST_DIR}/presence_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/room_locks_test.cpp ${CMAKE_CURRENT_LIST_DIR}/room_board_test.cpp
  LIBS qznn_engine qznn_store qznn_push qznn_client_codec)
