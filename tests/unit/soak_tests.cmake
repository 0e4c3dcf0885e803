# The soak's memory trend rule, against synthetic series. The soak itself
# runs only with `make soak`; its rule is checked in every tier.
zeq_unit_test(soak_memory_trend_test soak_memory_trend_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/soak/memory_trend.cpp)
target_include_directories(soak_memory_trend_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/soak)
