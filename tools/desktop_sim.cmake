# zeq-desktop-sim: the desktop client stand-in. Its logic lives in a library
# that the unit tests link; the executable adds the platform's pipe server.
set(ZEQ_DESKTOP_SIM_DIR ${CMAKE_CURRENT_LIST_DIR}/desktop_sim)

find_package(Threads REQUIRED)

add_library(zeq_desktop_sim_core STATIC
  ${ZEQ_DESKTOP_SIM_DIR}/sim_log.cpp
  ${ZEQ_DESKTOP_SIM_DIR}/json_text.cpp
  ${ZEQ_DESKTOP_SIM_DIR}/sim_config.cpp
  ${ZEQ_DESKTOP_SIM_DIR}/achievement_store.cpp
  ${ZEQ_DESKTOP_SIM_DIR}/scenario.cpp
  ${ZEQ_DESKTOP_SIM_DIR}/sim_options.cpp
  ${ZEQ_DESKTOP_SIM_DIR}/frame_assembler.cpp
  ${ZEQ_DESKTOP_SIM_DIR}/sim_commands.cpp
  ${ZEQ_DESKTOP_SIM_DIR}/session_handler.cpp
  ${ZEQ_DESKTOP_SIM_DIR}/connection_runner.cpp
  ${ZEQ_DESKTOP_SIM_DIR}/connection_threads.cpp)
# Sources include "desktop_sim/xyz.h", with tools/ as the include root.
target_include_directories(zeq_desktop_sim_core PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(zeq_desktop_sim_core PUBLIC zeq_desktop zeq_proto Threads::Threads)
zeq_strict_warnings(zeq_desktop_sim_core)

add_executable(zeq-desktop-sim ${ZEQ_DESKTOP_SIM_DIR}/main.cpp ${ZEQ_DESKTOP_SIM_DIR}/pipe_server.cpp)
if(WIN32)
  target_sources(zeq-desktop-sim PRIVATE ${ZEQ_DESKTOP_SIM_DIR}/windows_stop.cpp)
else()
  target_sources(zeq-desktop-sim PRIVATE ${ZEQ_DESKTOP_SIM_DIR}/posix_stop.cpp)
endif()
target_link_libraries(zeq-desktop-sim PRIVATE zeq_desktop_sim_core zeq_platform_server zeq_desktop zeq_proto)
set_target_properties(zeq-desktop-sim PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
zeq_strict_warnings(zeq-desktop-sim)
