# zeq-hostbridge-sim: the hosted session bridge stand-in. The server side of
# the hosted pipes (platform/pipe_server.h) is linked by the unit tests too.
set(ZEQ_HOSTBRIDGE_SIM_DIR ${CMAKE_CURRENT_LIST_DIR}/hostbridge_sim)

find_package(Threads REQUIRED)

add_library(zeq_hostbridge_sim_core STATIC ${ZEQ_HOSTBRIDGE_SIM_DIR}/sim_frames.cpp
  ${ZEQ_HOSTBRIDGE_SIM_DIR}/sim_secrets.cpp ${ZEQ_HOSTBRIDGE_SIM_DIR}/sim_relays.cpp)
# Sources include "hostbridge_sim/xyz.h", with tools/ as the include root.
target_include_directories(zeq_hostbridge_sim_core PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(zeq_hostbridge_sim_core PUBLIC
  zeq_platform_server zeq_hostbridge zeq_relay_token zeq_network Threads::Threads)
zeq_strict_warnings(zeq_hostbridge_sim_core)

if(EXISTS ${ZEQ_HOSTBRIDGE_SIM_DIR}/main.cpp)
  add_executable(zeq-hostbridge-sim
    ${ZEQ_HOSTBRIDGE_SIM_DIR}/main.cpp
    ${ZEQ_HOSTBRIDGE_SIM_DIR}/sim_rooms.cpp
    ${ZEQ_HOSTBRIDGE_SIM_DIR}/sim_log.cpp
    ${ZEQ_HOSTBRIDGE_SIM_DIR}/sim_options.cpp
    ${ZEQ_HOSTBRIDGE_SIM_DIR}/sim_state.cpp
    ${ZEQ_HOSTBRIDGE_SIM_DIR}/room_messages.cpp
    ${ZEQ_HOSTBRIDGE_SIM_DIR}/bootstrap_server.cpp
    ${ZEQ_HOSTBRIDGE_SIM_DIR}/data_plane_answer.cpp
    ${ZEQ_HOSTBRIDGE_SIM_DIR}/session_server.cpp
    ${ZEQ_HOSTBRIDGE_SIM_DIR}/control_lines.cpp)
  if(WIN32)
    target_sources(zeq-hostbridge-sim PRIVATE ${ZEQ_HOSTBRIDGE_SIM_DIR}/windows_sim_stop.cpp)
  else()
    target_sources(zeq-hostbridge-sim PRIVATE ${ZEQ_HOSTBRIDGE_SIM_DIR}/posix_sim_stop.cpp)
  endif()
  target_link_libraries(zeq-hostbridge-sim PRIVATE zeq_hostbridge_sim_core)
  set_target_properties(zeq-hostbridge-sim PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  zeq_strict_warnings(zeq-hostbridge-sim)
endif()
