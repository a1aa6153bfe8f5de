# The crash reporter: its core, a program that dies on demand, and the
# dialogs with a local SMTP sink.
add_executable(crash_helper crash_helper.cpp)
target_link_libraries(crash_helper PRIVATE corvessa_crash)
set_target_properties(crash_helper PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CORVESSA_TEST_BIN})

corvessa_test(NAME test_crashreport SOURCES test_crashreport.cpp LIBS corvessa_crash LABELS crash)
corvessa_test(NAME test_fatalerrors SOURCES test_fatalerrors.cpp LIBS corvessa_crash LABELS crash)
target_compile_definitions(test_fatalerrors PRIVATE CORVESSA_CRASH_HELPER="$<TARGET_FILE:crash_helper>")
add_dependencies(test_fatalerrors crash_helper)

if(CORVESSA_GUI)
  add_library(corvessa_smtpsink STATIC support/smtpsink.h support/smtpsink.cpp)
  target_link_libraries(corvessa_smtpsink PUBLIC corvessa_testsupport Qt6::Network)
  # Its own main: the application object is the agent's, which catches
  # exceptions from event handlers.
  add_executable(test_crashui test_crashui.cpp)
  target_link_libraries(test_crashui PRIVATE corvessa_smtpsink corvessa_crashgui)
  target_compile_definitions(test_crashui PRIVATE CORVESSA_CRASH_HELPER="$<TARGET_FILE:crash_helper>")
  set_target_properties(test_crashui PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CORVESSA_TEST_BIN})
  add_dependencies(test_crashui crash_helper)
  gtest_discover_tests(test_crashui DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" LABELS crash)
  corvessa_test(NAME test_crashsubject SOURCES test_crashsubject.cpp LIBS corvessa_appgui GUI LABELS crash)
endif()

# The real agent, killed by a fatal signal while it runs.
if(CORVESSA_GUI AND TARGET corvessa_serverprocess)
  corvessa_test(NAME test_agent_crash SOURCES test_agent_crash.cpp
                LIBS corvessa_crash corvessa_server corvessa_serverprocess corvessa_smtpsink LABELS process)
  target_compile_definitions(test_agent_crash PRIVATE CORVESSA_AGENT_PATH="$<TARGET_FILE:CorvessaPrinterMonitor>")
  add_dependencies(test_agent_crash CorvessaPrinterMonitor)
endif()
