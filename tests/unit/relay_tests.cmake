# The relay token and the relay's rules on both targets; the real zeq-relay
# program (Linux only), started by the tests from <build>/bin.
zeq_unit_test(relay_token_test relay_token_test.cpp)
target_link_libraries(relay_token_test PRIVATE zeq_relay_token)

zeq_unit_test(relay_core_test
  relay_routing_test.cpp
  relay_registry_test.cpp
  relay_wire_test.cpp
  relay_config_test.cpp
  relay_operator_test.cpp
  relay_flow_control_logic_test.cpp)
target_link_libraries(relay_core_test PRIVATE zeq_relay_core zeq_network)

if(NOT WIN32)
  # Batched datagram system calls on loopback and against a scripted sendmmsg.
  zeq_unit_test(relay_datagram_batch_test relay_datagram_batch_test.cpp)
  target_link_libraries(relay_datagram_batch_test PRIVATE zeq_relay_datagram_batch)

  zeq_unit_test(relay_process_test
    relay_process_test.cpp
    relay_process_support.cpp)
  target_include_directories(relay_process_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(relay_process_test PRIVATE zeq_relay_token zeq_network)
  add_dependencies(relay_process_test zeq-relay)

  zeq_unit_test(relay_flow_control_test
    relay_flow_control_test.cpp
    relay_process_support.cpp)
  target_include_directories(relay_flow_control_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(relay_flow_control_test PRIVATE zeq_relay_token zeq_network)
  add_dependencies(relay_flow_control_test zeq-relay)

  # A player's datagrams from a new source port mid-match, through an
  # in-test router that rebinds.
  zeq_unit_test(relay_rebinding_test
    relay_rebinding_test.cpp
    relay_process_support.cpp
    udp_rebinding_forwarder.cpp)
  target_include_directories(relay_rebinding_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(relay_rebinding_test PRIVATE zeq_relay_token zeq_network)
  add_dependencies(relay_rebinding_test zeq-relay)

  # The operator's side: metrics (with promtool and a real prometheus
  # server), malformed requests, the drain on SIGTERM.
  zeq_unit_test(relay_operations_test
    relay_operations_test.cpp
    relay_process_support.cpp)
  target_include_directories(relay_operations_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(relay_operations_test PRIVATE zeq_relay_token zeq_network)
  add_dependencies(relay_operations_test zeq-relay)
endif()
