# The desktop simulator: its logic directly, and the real program over the
# real pipe (the test finds it in <build>/bin next to <build>/tests).
if(TARGET zeq_desktop_sim_core)
  zeq_unit_test(desktop_sim_test
    desktop_sim_test.cpp
    desktop_sim_process_test.cpp
    desktop_sim_test_support.cpp)
  if(WIN32)
    target_sources(desktop_sim_test PRIVATE windows_desktop_sim_test_support.cpp)
  else()
    target_sources(desktop_sim_test PRIVATE
      posix_desktop_sim_test_support.cpp
      posix_desktop_sim_test.cpp)
  endif()
  target_include_directories(desktop_sim_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(desktop_sim_test PRIVATE zeq_desktop_sim_core zeq_desktop zeq_proto)
  add_dependencies(desktop_sim_test zeq-desktop-sim)
endif()
