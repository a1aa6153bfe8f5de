# The software update: the service client, the download dialog and the
# start-up offer, against scripted HTTP peers and the reference server's
# HTTP side.
add_library(corvessa_scriptedhttp STATIC support/scriptedhttp.h support/scriptedhttp.cpp)
corvessa_headers(corvessa_scriptedhttp)
target_link_libraries(corvessa_scriptedhttp PUBLIC corvessa_options Qt6::Core Qt6::Network)

corvessa_test(NAME test_updatecheck SOURCES test_updatecheck.cpp
              LIBS corvessa_update corvessa_scriptedhttp LABELS update)
corvessa_test(NAME test_server_http SOURCES test_server_http.cpp
              LIBS corvessa_server corvessa_update corvessa_serverprocess LABELS update)
if(CORVESSA_GUI)
  corvessa_test(NAME test_downloadsoftware SOURCES test_downloadsoftware.cpp
                LIBS corvessa_updategui corvessa_scriptedhttp GUI LABELS update)
  corvessa_test(NAME test_updateoffer SOURCES test_updateoffer.cpp
                LIBS corvessa_appgui corvessa_server corvessa_scriptedhttp corvessa_serverprocess GUI LABELS update)
endif()
# The real agent process against the server program with its HTTP side.
if(CORVESSA_GUI)
  corvessa_test(NAME test_update_process SOURCES test_update_process.cpp
                LIBS corvessa_server corvessa_serverprocess corvessa_common LABELS process)
  target_compile_definitions(test_update_process PRIVATE CORVESSA_AGENT_PATH="$<TARGET_FILE:CorvessaPrinterMonitor>")
  add_dependencies(test_update_process CorvessaPrinterMonitor)
endif()
