# Every input kept under fuzz/ (the regressions of bugs the fuzzers found,
# and the seed corpora) fed through the fuzz targets' own harnesses in the
# ordinary build: a harness aborts when an invariant breaks. The harnesses
# talk over Unix sockets and link the POSIX-only relay, so Linux only.
if(WIN32)
  return()
endif()

set(ZEQ_FUZZ_DIR ${PROJECT_SOURCE_DIR}/fuzz)
set(ZEQ_FUZZ_HARNESSES desktop_frame hosted_frame descriptor tcp_ack tcp_frames udp_datagram
                       envelope peer_packets relay desktop_sim hostbridge_sim)
set(zeq_fuzz_sources)
foreach(harness ${ZEQ_FUZZ_HARNESSES})
  set(source ${ZEQ_FUZZ_DIR}/fuzz_${harness}.cpp)
  # Each harness's entry point gets a name of its own in the one binary.
  set_source_files_properties(${source} PROPERTIES
    COMPILE_DEFINITIONS "LLVMFuzzerTestOneInput=zeq_fuzz_${harness}")
  list(APPEND zeq_fuzz_sources ${source})
endforeach()

zeq_unit_test(fuzz_regression_test fuzz_regression_test.cpp ${zeq_fuzz_sources}
  ${PROJECT_SOURCE_DIR}/tools/hostbridge_sim/sim_rooms.cpp)
target_include_directories(fuzz_regression_test PRIVATE ${ZEQ_FUZZ_DIR})
target_compile_definitions(fuzz_regression_test PRIVATE ZEQ_FUZZ_DIR="${ZEQ_FUZZ_DIR}")
target_link_libraries(fuzz_regression_test PRIVATE
  zeq_desktop zeq_test_doubles zeq_hostbridge zeq_network zeq_multiplayer zeq_relay_core zeq_relay_token
  zeq_desktop_sim_core zeq_hostbridge_sim_core)
