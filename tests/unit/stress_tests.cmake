# Stress tests for the races between the engine thread and the worker
# threads: the desktop session client against a flapping in-memory desktop,
# and close() at random moments of a multiplayer connect (fakes and loopback
# sockets). They run in the normal tiers and under ThreadSanitizer.
zeq_unit_test(stress_desktop_session_test stress_desktop_session_test.cpp)
target_link_libraries(stress_desktop_session_test PRIVATE zeq_desktop_test_support)

zeq_unit_test(stress_multiplayer_session_test
  stress_multiplayer_session_test.cpp
  multiplayer_test_support.cpp)
target_link_libraries(stress_multiplayer_session_test PRIVATE zeq_multiplayer zeq_network_test_server)
