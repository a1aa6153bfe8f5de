# Tests of the CUPS spooler against a private scheduler that each test
# process starts on its own loopback port, so they run in parallel.
if(NOT TARGET corvessa_cups)
  return()
endif()
# Reading cupsd's answers needs libcups, not a scheduler.
corvessa_test(NAME test_ippdecode SOURCES test_ippdecode.cpp LIBS corvessa_cups)
find_program(CUPSD_EXECUTABLE cupsd PATHS /usr/sbin /sbin)
if(NOT CUPSD_EXECUTABLE)
  message(WARNING "cupsd not found (cups-daemon): the CUPS spooler tests are left out")
  return()
endif()

add_library(corvessa_cupstest STATIC support/privatecups.h support/privatecups.cpp support/sockets.h support/sockets.cpp)
target_include_directories(corvessa_cupstest SYSTEM PRIVATE ${CUPS_INCLUDE_DIR})
target_link_libraries(corvessa_cupstest PUBLIC corvessa_testsupport corvessa_options Qt6::Core
  PRIVATE ${CUPS_LIBRARY})
target_compile_definitions(corvessa_cupstest PRIVATE CORVESSA_CUPSD="${CUPSD_EXECUTABLE}")

corvessa_test(NAME test_cupsspooler SOURCES test_cupsspooler.cpp
  LIBS corvessa_cups corvessa_cupstest corvessa_common LABELS cups)
# The discovered tests are only known when ctest runs: give them their time
# limit (a scheduler to start, jobs that take seconds) from a file ctest
# reads after the discovery.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/cups_timeouts.cmake
  "if(test_cupsspooler_TESTS)\n  set_tests_properties(\${test_cupsspooler_TESTS} PROPERTIES TIMEOUT 180)\nendif()\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/cups_timeouts.cmake)
