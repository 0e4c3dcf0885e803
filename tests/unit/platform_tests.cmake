# The server end of the platform's pipes, on both targets, against the hosted
# pipe as its client.
zeq_unit_test(platform_pipe_server_test platform_pipe_server_test.cpp)
if(NOT WIN32)
  target_sources(platform_pipe_server_test PRIVATE posix_platform_pipe_server_test.cpp)
endif()
target_link_libraries(platform_pipe_server_test PRIVATE zeq_hostbridge_test_support zeq_platform_server)
