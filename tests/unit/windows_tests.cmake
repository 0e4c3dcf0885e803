# Windows-only suites (run under wine on the build machine).

# Started by the launch test in place of the desktop client; not a test itself.
add_executable(zeq_launch_probe windows_launch_probe.cpp)
target_link_libraries(zeq_launch_probe PRIVATE shell32)
set_target_properties(zeq_launch_probe PROPERTIES
  WIN32_EXECUTABLE TRUE
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
zeq_strict_warnings(zeq_launch_probe)

zeq_unit_test(windows_named_pipe_transport_test
  windows_text_test.cpp
  windows_named_pipe_transport_test.cpp)
target_link_libraries(windows_named_pipe_transport_test PRIVATE zeq_desktop)

zeq_unit_test(windows_desktop_platform_test
  windows_desktop_platform_test.cpp
  windows_desktop_discovery_test.cpp
  windows_desktop_launch_test.cpp
  windows_path_rules_test.cpp)
target_link_libraries(windows_desktop_platform_test PRIVATE zeq_desktop)
# The launch test copies the probe from beside its own executable.
add_dependencies(windows_desktop_platform_test zeq_launch_probe)
