# A two-minute soak of the whole server with mixed bots and the money conservation check in every
# test run; tests/soak/run-soak BUILD_DIR 1800 is the half-hour run.
add_test(NAME soak_short COMMAND ${PROJECT_SOURCE_DIR}/tests/soak/run-soak ${PROJECT_BINARY_DIR} 120)
set_tests_properties(soak_short PROPERTIES TIMEOUT 500 LABELS soak)

# The delaying HTTP relay of the slow business endpoint fault run (run-soak ... slowbs).
add_executable(qznn-delay-relay ${CMAKE_CURRENT_LIST_DIR}/delay_relay_main.cpp)
target_link_libraries(qznn-delay-relay PRIVATE qznn_options)

# The rooms' stress run: 300 players (60 rooms, paid and free: free rooms empty after each round, so
# their players sit, leave and change rooms all the time) for 90 s, a fifth of them dropping and
# reconnecting at any moment of their rounds, every push checked by the bots, then the money
# conservation check.
add_test(NAME soak_rooms COMMAND ${PROJECT_SOURCE_DIR}/tests/soak/run-soak ${PROJECT_BINARY_DIR} 90 300)
set_tests_properties(soak_rooms PROPERTIES TIMEOUT 600 LABELS soak)
