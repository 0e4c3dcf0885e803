# zeq-room-host-peer: a test-only room host for the engine's multiplayer tests
# (Linux). It sits next to zeq-relay in <build>/bin, where the engine test
# driver looks for it.
if(NOT WIN32)
  add_executable(zeq-room-host-peer ${PROJECT_SOURCE_DIR}/tests/peers/room_host_peer.cpp)
  target_link_libraries(zeq-room-host-peer PRIVATE zeq_network)
  zeq_strict_warnings(zeq-room-host-peer)
  set_target_properties(zeq-room-host-peer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endif()
