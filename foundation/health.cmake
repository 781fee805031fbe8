# Storage, health, watchdog feeder and system utilities. A library of its own beside zq_foundation
# because it reads the settings, the co-processor links and their sensor cache and the photo
# records. Later layers (front end, trigger modes, picture making, drone link) come in through the
# link records of health.h and sysutils.h, so this library does not depend on them.
add_library(zq_health STATIC
  storage.cpp
  health.cpp
  health_tiff.cpp
)
target_include_directories(zq_health PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(zq_health PUBLIC zq_foundation zq_config zq_coprocessor zq_metadata
                                       Threads::Threads)

zq_add_test(health_storage_test
  SOURCES tests/health_storage_test.cpp
  LIBS zq_health zq_test_support)
target_include_directories(health_storage_test PRIVATE ${PROJECT_SOURCE_DIR}/config/tests)
