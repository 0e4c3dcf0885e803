# zeq-soak: a bounded soak run (Linux). It starts zeq-relay, zeq-hostbridge-sim
# and zeq-desktop-sim as child processes, plays two hosted rooms of four
# players with random traffic, leaves and rejoins beside a desktop session
# that attaches and detaches in a loop, and checks delivery, failures and
# memory at the end. Built only with -DZEQ_BUILD_SOAK=ON in a tree of its own
# (scripts/run-soak.sh, `make soak`).
option(ZEQ_BUILD_SOAK "Build the soak driver zeq-soak" OFF)
if(NOT ZEQ_BUILD_SOAK OR WIN32)
  return()
endif()

set(ZEQ_SOAK_DIR ${CMAKE_CURRENT_LIST_DIR})
set(ZEQ_SOAK_SUPPORT_DIR ${PROJECT_SOURCE_DIR}/tests/support)

# The unit tests' code for starting the three peer programs. Each finds its
# program in <build>/bin, one level above the directory of the binary, so the
# driver lives in <build>/soak.
add_library(zeq_soak_peer_processes STATIC
  ${ZEQ_SOAK_SUPPORT_DIR}/relay_process_support.cpp
  ${ZEQ_SOAK_SUPPORT_DIR}/posix_hostbridge_sim_process.cpp
  ${ZEQ_SOAK_SUPPORT_DIR}/desktop_sim_test_support.cpp
  ${ZEQ_SOAK_SUPPORT_DIR}/posix_desktop_sim_test_support.cpp)
target_include_directories(zeq_soak_peer_processes PUBLIC ${ZEQ_SOAK_SUPPORT_DIR})
target_link_libraries(zeq_soak_peer_processes PUBLIC zeq_desktop)
zeq_strict_warnings(zeq_soak_peer_processes)

# What the checks rest on, without processes or threads: packet tags and the
# delivery ledger (tested by soak_ledger_test below).
add_library(zeq_soak_ledger STATIC
  ${ZEQ_SOAK_DIR}/soak_packet.cpp
  ${ZEQ_SOAK_DIR}/delivery_ledger.cpp)
target_include_directories(zeq_soak_ledger PUBLIC ${ZEQ_SOAK_DIR})
zeq_strict_warnings(zeq_soak_ledger)

find_package(Threads REQUIRED)
add_executable(zeq-soak
  ${ZEQ_SOAK_DIR}/soak_main.cpp
  ${ZEQ_SOAK_DIR}/soak_options.cpp
  ${ZEQ_SOAK_DIR}/soak_processes.cpp
  ${ZEQ_SOAK_DIR}/ticket_desk.cpp
  ${ZEQ_SOAK_DIR}/soak_room.cpp
  ${ZEQ_SOAK_DIR}/soak_player.cpp
  ${ZEQ_SOAK_DIR}/desktop_cycler.cpp
  ${ZEQ_SOAK_DIR}/soak_report.cpp
  ${ZEQ_SOAK_DIR}/memory_trend.cpp
  ${ZEQ_SOAK_DIR}/soak_heap.cpp)
target_link_libraries(zeq-soak PRIVATE
  zeq_soak_ledger zeq_soak_peer_processes zeq_multiplayer zeq_hostbridge
  zeq_hostbridge_sim_core zeq_desktop Threads::Threads)
set_target_properties(zeq-soak PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/soak)
zeq_strict_warnings(zeq-soak)
add_dependencies(zeq-soak zeq-relay zeq-hostbridge-sim zeq-desktop-sim)

# The ledger's rules, with GoogleTest (from the unit tests, or built here).
if(NOT TARGET gtest)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(${ZEQ_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()
add_executable(soak_ledger_test ${ZEQ_SOAK_DIR}/delivery_ledger_test.cpp)
target_link_libraries(soak_ledger_test PRIVATE zeq_soak_ledger gtest gtest_main)
set_target_properties(soak_ledger_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/soak)
zeq_strict_warnings(soak_ledger_test)
