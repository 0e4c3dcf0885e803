# The data plane: the envelope codec, and both transports against small
# servers on loopback that the tests script byte by byte.
zeq_unit_test(network_envelope_test network_envelope_test.cpp)
target_link_libraries(network_envelope_test PRIVATE zeq_network)

# In-test servers over plain sockets, one file per platform.
add_library(zeq_network_test_server STATIC network_test_server.cpp)
if(WIN32)
  target_sources(zeq_network_test_server PRIVATE windows_network_test_socket.cpp)
  target_link_libraries(zeq_network_test_server PUBLIC ws2_32)
else()
  target_sources(zeq_network_test_server PRIVATE posix_network_test_socket.cpp)
endif()
find_package(Threads REQUIRED)
target_include_directories(zeq_network_test_server PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(zeq_network_test_server PUBLIC zeq_network Threads::Threads)
zeq_strict_warnings(zeq_network_test_server)

zeq_unit_test(network_transport_test
  network_socket_test.cpp
  network_tcp_transport_test.cpp
  network_udp_transport_test.cpp
  network_timeout_test.cpp
  network_cancellable_connect_test.cpp)
target_link_libraries(network_transport_test PRIVATE zeq_network_test_server)

# The peer packet protocol inside the envelopes, against a scripted owner.
zeq_unit_test(network_peer_packet_test
  network_peer_packet_test.cpp
  network_peer_packet_receive_test.cpp
  network_peer_packet_reassembly_test.cpp)
target_link_libraries(network_peer_packet_test PRIVATE zeq_multiplayer)

# The link conditioner that impairs a session's traffic on purpose.
zeq_unit_test(network_link_conditioner_test network_link_conditioner_test.cpp)
target_link_libraries(network_link_conditioner_test PRIVATE zeq_network)

# The multiplayer session over scripted transports, a scripted hosted room
# session and a clock moved by hand; one case connects over a real socket.
zeq_unit_test(multiplayer_session_test
  multiplayer_test_support.cpp
  multiplayer_session_connect_test.cpp
  multiplayer_session_traffic_test.cpp
  multiplayer_session_room_test.cpp
  multiplayer_session_presence_test.cpp
  multiplayer_session_simulation_test.cpp)
target_link_libraries(multiplayer_session_test PRIVATE zeq_multiplayer zeq_network_test_server)
