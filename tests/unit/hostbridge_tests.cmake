# The hosted session client on both targets, against an in-process bridge
# served over the platform's real pipes.
add_library(zeq_hostbridge_test_support STATIC hostbridge_test_support.cpp)
if(WIN32)
  target_sources(zeq_hostbridge_test_support PRIVATE windows_hostbridge_test_names.cpp)
else()
  target_sources(zeq_hostbridge_test_support PRIVATE posix_hostbridge_test_names.cpp)
endif()
target_include_directories(zeq_hostbridge_test_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(zeq_hostbridge_test_support PUBLIC zeq_hostbridge_sim_core gtest)
zeq_strict_warnings(zeq_hostbridge_test_support)

zeq_unit_test(hostbridge_test
  hostbridge_descriptor_test.cpp
  hostbridge_messages_test.cpp
  hostbridge_client_test.cpp
  hostbridge_sim_relays_test.cpp)
target_link_libraries(hostbridge_test PRIVATE zeq_hostbridge_test_support)

# End to end with the real programs (Linux): zeq-hostbridge-sim hands out a
# room on a running zeq-relay, and the library's own client and transports join it.
if(NOT WIN32)
  zeq_unit_test(hostbridge_end_to_end_test
    hostbridge_end_to_end_test.cpp
    posix_hostbridge_sim_process.cpp
    relay_process_support.cpp)
  target_include_directories(hostbridge_end_to_end_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(hostbridge_end_to_end_test PRIVATE zeq_hostbridge zeq_network)
  add_dependencies(hostbridge_end_to_end_test zeq-relay zeq-hostbridge-sim)
endif()
