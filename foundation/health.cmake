# Storage, health, watchdog feeder and system utilities. A library of its own beside zq_foundation
# because it reads the settings, the co-processor links and their sensor cache and the photo
# records. Later layers (front end, trigger modes, picture making, drone link) come in through the
# link records of health.h and sysutils.h, so this library does not depend on them.
add_library(zq_health STATIC
  storage.cpp
  health.cpp
  health_tiff.cpp
  watchdog.cpp
  sysutils.cpp
)
target_include_directories(zq_health PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(zq_health PUBLIC zq_foundation zq_config zq_coprocessor zq_metadata
                                       Threads::Threads)

zq_add_test(health_storage_test
  SOURCES tests/health_storage_test.cpp
  LIBS zq_health zq_test_support)
target_include_directories(health_storage_test PRIVATE ${PROJECT_SOURCE_DIR}/config/tests)

# The tests below run against the virtual board's stand-ins (sim/): vtxsysd, the device server,
# the co-processor emulators and the virtual watchdog.
if(NOT ZQ_SUBDIRS OR "sim" IN_LIST ZQ_SUBDIRS)
  zq_add_test(health_watchdog_test
    SOURCES tests/health_watchdog_test.cpp
    LIBS zq_health zq_boardsim zq_test_support)

  zq_add_test(health_check_test
    SOURCES tests/health_check_test.cpp
    LIBS zq_health zq_coemu zq_test_support util)

  zq_add_test(health_sysutils_test
    SOURCES tests/health_sysutils_test.cpp
    LIBS zq_health zq_test_support)
  target_compile_definitions(health_sysutils_test PRIVATE VTXSYSD_BIN="$<TARGET_FILE:vtxsysd>")
  add_dependencies(health_sysutils_test vtxsysd)
endif()
