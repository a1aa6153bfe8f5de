# The reference server: in-process over loopback, and as a process.
find_package(Qt6 REQUIRED COMPONENTS Test)
find_package(SQLite3 REQUIRED)

corvessa_test(NAME test_server SOURCES test_server.cpp
              LIBS corvessa_server Qt6::Test SQLite::SQLite3 LABELS server)

corvessa_test(NAME test_server_process SOURCES test_server_process.cpp LIBS corvessa_server LABELS server)
target_compile_definitions(test_server_process PRIVATE CORVESSA_SERVER_PATH="$<TARGET_FILE:corvessaserver>")
add_dependencies(test_server_process corvessaserver)
