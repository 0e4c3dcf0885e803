# The desktop simulator: its logic directly, and the real program over the
# real pipe (the tests find it in <build>/bin next to <build>/tests).
if(TARGET zeq_desktop_sim_core)
  # Starting the sim program and talking raw frames to it.
  add_library(zeq_desktop_sim_test_support STATIC desktop_sim_test_support.cpp)
  if(WIN32)
    target_sources(zeq_desktop_sim_test_support PRIVATE windows_desktop_sim_test_support.cpp)
  else()
    target_sources(zeq_desktop_sim_test_support PRIVATE posix_desktop_sim_test_support.cpp)
  endif()
  target_include_directories(zeq_desktop_sim_test_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(zeq_desktop_sim_test_support PUBLIC zeq_desktop)
  zeq_strict_warnings(zeq_desktop_sim_test_support)

  zeq_unit_test(desktop_sim_test
    desktop_sim_test.cpp
    desktop_sim_connection_threads_test.cpp
    desktop_sim_process_test.cpp)
  if(NOT WIN32)
    target_sources(desktop_sim_test PRIVATE posix_desktop_sim_test.cpp)
  endif()
  target_link_libraries(desktop_sim_test PRIVATE
    zeq_desktop_sim_test_support zeq_desktop_sim_core zeq_platform_server zeq_desktop zeq_proto)
  add_dependencies(desktop_sim_test zeq-desktop-sim)

  # The achievement outbox: file format, disk, bounding, replay.
  zeq_unit_test(desktop_outbox_test desktop_outbox_test.cpp)
  target_link_libraries(desktop_outbox_test PRIVATE
    zeq_desktop_sim_test_support zeq_desktop_test_support zeq_desktop)

  zeq_unit_test(desktop_outbox_end_to_end_test desktop_outbox_end_to_end_test.cpp)
  target_link_libraries(desktop_outbox_end_to_end_test PRIVATE
    zeq_desktop_sim_test_support zeq_desktop_test_support zeq_desktop)
  add_dependencies(desktop_outbox_end_to_end_test zeq-desktop-sim)

  # The session client over the real pipe against the real sim, on both targets.
  zeq_unit_test(desktop_end_to_end_test desktop_end_to_end_test.cpp)
  target_link_libraries(desktop_end_to_end_test PRIVATE
    zeq_desktop_sim_test_support zeq_desktop_test_support zeq_desktop)
  add_dependencies(desktop_end_to_end_test zeq-desktop-sim)
endif()
