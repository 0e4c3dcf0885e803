# The desktop client node's rules that run without the engine.
zeq_unit_test(engine_app_id_settings_test engine_app_id_settings_test.cpp)
target_link_libraries(engine_app_id_settings_test PRIVATE zeq_godot3_logic)

zeq_unit_test(engine_script_values_test engine_script_values_test.cpp)
target_link_libraries(engine_script_values_test PRIVATE zeq_godot3_logic)

zeq_unit_test(engine_desktop_client_core_test engine_desktop_client_core_test.cpp)
target_link_libraries(engine_desktop_client_core_test PRIVATE zeq_godot3_logic zeq_desktop_test_support)

# The binding layer and the entry points against a stand-in for the engine's
# interface tables (needs the engine's headers).
if(TARGET zeq_godot3_engine)
  zeq_unit_test(engine_binding_test engine_binding_test.cpp
    ${PROJECT_SOURCE_DIR}/src/godot3_adapter/engine/entry_points.cpp)
  target_link_libraries(engine_binding_test PRIVATE zeq_godot3_engine)
endif()

# Windows only: the engine DLL as the engine loads it.
if(WIN32 AND TARGET zeq_godot3)
  zeq_unit_test(windows_dll_exports_test windows_dll_exports_test.cpp)
  add_dependencies(windows_dll_exports_test zeq_godot3)
endif()

# The multiplayer peer's bounded queue of received packets.
zeq_unit_test(engine_received_packet_queue_test engine_received_packet_queue_test.cpp)
target_link_libraries(engine_received_packet_queue_test PRIVATE zeq_godot3_logic)

# The deletion that waits for the outermost emitting call (all three engine classes).
zeq_unit_test(engine_deferred_delete_test engine_deferred_delete_test.cpp)
target_link_libraries(engine_deferred_delete_test PRIVATE zeq_godot3_logic)
