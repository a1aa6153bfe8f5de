# The reference server: in-process over loopback, and as a process.
find_package(Qt6 REQUIRED COMPONENTS Test)
find_package(SQLite3 REQUIRED)

corvessa_test(NAME test_server SOURCES test_server.cpp
              LIBS corvessa_server Qt6::Test SQLite::SQLite3 LABELS server)

# The server program started by the tests.
add_library(corvessa_serverprocess STATIC support/serverprocess.h support/serverprocess.cpp)
target_include_directories(corvessa_serverprocess PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(corvessa_serverprocess PUBLIC corvessa_options Qt6::Core GTest::gtest)
target_compile_definitions(corvessa_serverprocess PUBLIC CORVESSA_SERVER_PATH="$<TARGET_FILE:corvessaserver>")
add_dependencies(corvessa_serverprocess corvessaserver)

corvessa_test(NAME test_server_process SOURCES test_server_process.cpp
              LIBS corvessa_server corvessa_serverprocess LABELS server)

# The agent's engine and outbox against the real server, which comes and goes.
corvessa_test(NAME test_outbox_server SOURCES test_outbox_server.cpp
              LIBS corvessa_engine corvessa_serverprocess LABELS engine)

# The reference server inside a test process.
add_library(corvessa_localserver STATIC support/localserver.h support/localserver.cpp)
target_include_directories(corvessa_localserver PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(corvessa_localserver PUBLIC corvessa_options corvessa_server)

# The agent's persistent connection and registration.
corvessa_test(NAME test_serverconnection SOURCES test_serverconnection.cpp
              LIBS corvessa_appcore corvessa_localserver corvessa_serverprocess LABELS server)
