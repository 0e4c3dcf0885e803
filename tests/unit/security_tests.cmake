# Hostile peers and inputs: the session endpoint a bridge names, the relay's
# log budget, the bridge stand-in's secret comparison and the nesting depth
# of desktop JSON; on Windows, who serves the pipes we open.
zeq_unit_test(security_test
  security_session_endpoint_test.cpp
  security_log_limit_test.cpp
  security_secret_compare_test.cpp
  security_json_depth_test.cpp)
target_link_libraries(security_test PRIVATE zeq_hostbridge_test_support zeq_relay_core zeq_godot3_logic)

# The real zeq-relay program (Linux only) under a flood of rejected datagrams.
if(NOT WIN32)
  zeq_unit_test(posix_security_relay_test
    posix_security_relay_test.cpp
    relay_process_support.cpp)
  target_include_directories(posix_security_relay_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  add_dependencies(posix_security_relay_test zeq-relay)
endif()

if(WIN32)
  zeq_unit_test(windows_pipe_owner_test windows_pipe_owner_test.cpp)
  target_link_libraries(windows_pipe_owner_test PRIVATE zeq_desktop)
endif()
