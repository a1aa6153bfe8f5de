# The whole chain as real processes: a private cupsd, corvessaserver and the
# agent itself (offscreen), each started and stopped by the test.
if(NOT CORVESSA_GUI OR NOT TARGET corvessa_cupstest OR NOT TARGET corvessaserver)
  return()
endif()
find_package(SQLite3 REQUIRED)

# Running the agent and the server as processes and reading what they left.
add_library(corvessa_agentrun STATIC support/agentrun.h support/agentrun.cpp)
target_link_libraries(corvessa_agentrun PUBLIC corvessa_testsupport Qt6::Core PRIVATE SQLite::SQLite3)

add_executable(test_endtoend test_endtoend.cpp support/main_core.cpp)
target_link_libraries(test_endtoend PRIVATE corvessa_agentrun corvessa_cupstest)
set_target_properties(test_endtoend PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CORVESSA_TEST_BIN})
target_compile_definitions(test_endtoend PRIVATE
  CORVESSA_AGENT_PATH="$<TARGET_FILE:CorvessaPrinterMonitor>"
  CORVESSA_SERVER_PATH="$<TARGET_FILE:corvessaserver>")
add_dependencies(test_endtoend CorvessaPrinterMonitor corvessaserver)
# Not discovered: a discovered test cannot carry more than one label.
add_test(NAME EndToEnd.APrintedJobIsReportedOnceAndListedAsPrinted COMMAND test_endtoend)
set_tests_properties(EndToEnd.APrintedJobIsReportedOnceAndListedAsPrinted PROPERTIES
  LABELS "process;cups;server" TIMEOUT 180)

# Faults while jobs print, with the same real processes.

add_executable(test_reliability test_reliability.cpp support/main_core.cpp)
target_link_libraries(test_reliability PRIVATE corvessa_agentrun corvessa_cupstest)
set_target_properties(test_reliability PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CORVESSA_TEST_BIN})
target_compile_definitions(test_reliability PRIVATE
  CORVESSA_AGENT_PATH="$<TARGET_FILE:CorvessaPrinterMonitor>"
  CORVESSA_SERVER_PATH="$<TARGET_FILE:corvessaserver>")
add_dependencies(test_reliability CorvessaPrinterMonitor corvessaserver)
add_test(NAME Reliability.EveryJobIsStoredOnceThroughServerAndAgentFaults COMMAND test_reliability
  --gtest_filter=*EveryJobIsStoredOnceThroughServerAndAgentFaults)
set_tests_properties(Reliability.EveryJobIsStoredOnceThroughServerAndAgentFaults PROPERTIES
  LABELS "reliability;process;cups;server" TIMEOUT 900)
add_test(NAME Reliability.MonitoringResumesAfterTheSchedulerRestarts COMMAND test_reliability
  --gtest_filter=*MonitoringResumesAfterTheSchedulerRestarts)
set_tests_properties(Reliability.MonitoringResumesAfterTheSchedulerRestarts PROPERTIES
  LABELS "reliability;process;cups;server" TIMEOUT 600)
add_test(NAME Reliability.DiskTroubleCostsNoReport COMMAND test_reliability --gtest_filter=*DiskTroubleCostsNoReport)
set_tests_properties(Reliability.DiskTroubleCostsNoReport PROPERTIES
  LABELS "reliability;process;cups;server" TIMEOUT 300)
