# The CUPS adapter's tests. Turning cupsd's events into the monitor's
# (test_cupsevents, beside the monitor's tests), reading cupsd's answers
# (test_ippdecode) and the event source's parts (test_cupseventsource) need
# no scheduler: they build and run wherever the
# adapter does. The spooler and the monitor on it are tested against a
# private scheduler that each test process starts on its own loopback port,
# so they run in parallel; only those are left out where there is no cupsd.
option(CORVESSA_CUPS_TESTS "Build the tests that run a private cupsd" ON)
set(_with_scheduler "test_cupsspooler, test_printersmonitor_cups and the process tests that print")

if(NOT TARGET corvessa_cups)
  message(WARNING "libcups not found (libcups2-dev): test_ippdecode, ${_with_scheduler} are left out")
  return()
endif()
corvessa_test(NAME test_ippdecode SOURCES test_ippdecode.cpp LIBS corvessa_cups)
# The event source's parts one by one (subscription, poller, reconciler,
# following pushed jobs), against a scripted cupsd.
corvessa_test(NAME test_cupseventsource SOURCES test_cupseventsource.cpp LIBS corvessa_cups LABELS monitor)
corvessa_private_headers(test_cupseventsource corvessa_cups)

if(NOT CORVESSA_CUPS_TESTS)
  message(WARNING "CORVESSA_CUPS_TESTS is off: ${_with_scheduler}, which run a private cupsd, are left out")
  return()
endif()
find_program(CUPSD_EXECUTABLE cupsd PATHS /usr/sbin /sbin)
if(NOT CUPSD_EXECUTABLE)
  message(WARNING "cupsd not found (cups-daemon): ${_with_scheduler}, which run a private cupsd, are left out")
  return()
endif()

add_library(corvessa_cupstest STATIC support/privatecups.h support/privatecups.cpp support/sockets.h support/sockets.cpp)
corvessa_headers(corvessa_cupstest)
target_include_directories(corvessa_cupstest SYSTEM PRIVATE ${CUPS_INCLUDE_DIR})
target_link_libraries(corvessa_cupstest PUBLIC corvessa_testsupport corvessa_options Qt6::Core
  PRIVATE ${CUPS_LIBRARY})
target_compile_definitions(corvessa_cupstest PRIVATE CORVESSA_CUPSD="${CUPSD_EXECUTABLE}")

corvessa_test(NAME test_cupsspooler SOURCES test_cupsspooler.cpp
  LIBS corvessa_cups corvessa_cupstest corvessa_common LABELS cups)
corvessa_test(NAME test_printersmonitor_cups SOURCES test_printersmonitor_cups.cpp
  LIBS corvessa_printmonitor corvessa_cups corvessa_cupstest corvessa_common LABELS cups)
# The discovered tests are only known when ctest runs: give them their time
# limit (a scheduler to start, jobs that take seconds) from a file ctest
# reads after the discovery.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/cups_timeouts.cmake
  "if(test_cupsspooler_TESTS)\n  set_tests_properties(\${test_cupsspooler_TESTS} PROPERTIES TIMEOUT 180)\nendif()\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/cups_timeouts.cmake)
