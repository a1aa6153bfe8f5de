# The whole chain as real processes: a private cupsd, corvessaserver and the
# agent itself (offscreen), each started and stopped by the test.
if(NOT CORVESSA_GUI OR NOT TARGET corvessa_cupstest OR NOT TARGET corvessaserver)
  return()
endif()
find_package(SQLite3 REQUIRED)

# Running the agent and the server as processes and reading what they left.
add_library(corvessa_agentrun STATIC support/agentrun.h support/agentrun.cpp)
target_link_libraries(corvessa_agentrun PUBLIC corvessa_testsupport Qt6::Core PRIVATE SQLite::SQLite3)

# A test program that runs the agent and the server as processes.
function(corvessa_process_test name)
  add_executable(${name} ${name}.cpp)
  target_link_libraries(${name} PRIVATE corvessa_testmain_core corvessa_agentrun corvessa_cupstest)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CORVESSA_TEST_BIN})
  target_compile_definitions(${name} PRIVATE
    CORVESSA_AGENT_PATH="$<TARGET_FILE:CorvessaPrinterMonitor>"
    CORVESSA_SERVER_PATH="$<TARGET_FILE:corvessaserver>")
  add_dependencies(${name} CorvessaPrinterMonitor corvessaserver)
endfunction()

corvessa_process_test(test_endtoend)
# Not discovered: a discovered test cannot carry more than one label.
add_test(NAME EndToEnd.APrintedJobIsReportedOnceAndListedAsPrinted COMMAND test_endtoend)
set_tests_properties(EndToEnd.APrintedJobIsReportedOnceAndListedAsPrinted PROPERTIES
  LABELS "process;cups;server" TIMEOUT 180)

# Ten agents and 110 printers on one cupsd.
corvessa_process_test(test_crowding)
add_test(NAME Crowding.TenAgentsOnOneSchedulerWithHundredTenPrintersLeavePrintingToEveryone COMMAND test_crowding)
set_tests_properties(Crowding.TenAgentsOnOneSchedulerWithHundredTenPrintersLeavePrintingToEveryone PROPERTIES
  LABELS "process;cups;server" TIMEOUT 600 COST 10)

# Faults while jobs print, with the same real processes. COST: about the
# seconds a run takes here, so that ctest starts the long tests first, also
# in a fresh build folder that has no timings of its own yet.
corvessa_process_test(test_reliability)
add_test(NAME Reliability.EveryJobIsStoredOnceThroughServerAndAgentFaults COMMAND test_reliability
  --gtest_filter=*EveryJobIsStoredOnceThroughServerAndAgentFaults)
set_tests_properties(Reliability.EveryJobIsStoredOnceThroughServerAndAgentFaults PROPERTIES
  LABELS "reliability;process;cups;server" TIMEOUT 900 COST 90)
add_test(NAME Reliability.MonitoringResumesAfterTheSchedulerRestarts COMMAND test_reliability
  --gtest_filter=*MonitoringResumesAfterTheSchedulerRestarts)
set_tests_properties(Reliability.MonitoringResumesAfterTheSchedulerRestarts PROPERTIES
  LABELS "reliability;process;cups;server" TIMEOUT 600 COST 20)
add_test(NAME Reliability.DiskTroubleCostsNoReport COMMAND test_reliability --gtest_filter=*DiskTroubleCostsNoReport)
set_tests_properties(Reliability.DiskTroubleCostsNoReport PROPERTIES
  LABELS "reliability;process;cups;server" TIMEOUT 300 COST 20)

# Every job reaches the server once and for the right computer: the store in
# trouble while jobs print, jobs over IPv6.
if(TARGET corvessa_privatepostgres)
  corvessa_process_test(test_delivery)
  target_link_libraries(test_delivery PRIVATE corvessa_privatepostgres corvessa_storelock)
  foreach(case AReportThatMeetsALockedDatabaseIsStoredOnceAfterwards ALookUpThatMeetsALockedDatabaseIsDoneAgain
          PostgresRestartedDuringABurstLosesNoReport AJobSubmittedOverIPv6IsBilledToThisComputer
          AJobPrintedWhileTheAgentWasAwayKeepsItsStartTime JobsPrintedWhileTheAgentStartsAreReported)
    add_test(NAME Delivery.${case} COMMAND test_delivery --gtest_filter=*.${case})
    set_tests_properties(Delivery.${case} PROPERTIES LABELS "reliability;process;cups;server" TIMEOUT 300 COST 15)
  endforeach()
endif()

# Jobs on a raw queue billed with the pages of their documents.
corvessa_process_test(test_rawpages)
foreach(case EachFormatIsBilledWithItsPagesTimesCopies AJobOfTwoDocumentsCountsBoth
        AProgramThatNeverEndsIsBilledAsBeforeWithinTheBudget
        AnotherUsersDocumentIsRefusedAndTheJobKeepsTheSpoolersCount)
  add_test(NAME RawPages.${case} COMMAND test_rawpages --gtest_filter=*.${case})
  set_tests_properties(RawPages.${case} PROPERTIES LABELS "process;cups;server" TIMEOUT 300 COST 10)
endforeach()
