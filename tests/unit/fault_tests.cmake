# Fault injection (Linux): a game driven through the library's engine-free
# cores while real peer programs (zeq-desktop-sim, zeq-hostbridge-sim,
# zeq-relay) or small in-test servers misbehave. Every call the game thread
# makes is timed; each case prints its slowest as "[poll-max] <case> <us> us".
if(NOT WIN32)
  add_library(zeq_fault_poll_meter STATIC fault_poll_meter.cpp)
  target_include_directories(zeq_fault_poll_meter PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(zeq_fault_poll_meter PUBLIC gtest)
  zeq_strict_warnings(zeq_fault_poll_meter)

  if(TARGET zeq_desktop_sim_core)
    zeq_unit_test(fault_desktop_test fault_desktop_test.cpp)
    target_link_libraries(fault_desktop_test PRIVATE
      zeq_fault_poll_meter zeq_desktop_sim_test_support zeq_desktop_test_support zeq_desktop)
    add_dependencies(fault_desktop_test zeq-desktop-sim)
  endif()

  zeq_unit_test(fault_multiplayer_test
    fault_hosted_test.cpp
    fault_data_plane_test.cpp
    fault_relay_fleet_test.cpp
    fault_multiplayer_support.cpp
    multiplayer_test_support.cpp
    posix_hostbridge_sim_process.cpp
    relay_process_support.cpp)
  target_include_directories(fault_multiplayer_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(fault_multiplayer_test PRIVATE
    zeq_fault_poll_meter zeq_multiplayer zeq_network_test_server zeq_hostbridge_test_support
    zeq_relay_token)
  add_dependencies(fault_multiplayer_test zeq-relay zeq-hostbridge-sim)
endif()
