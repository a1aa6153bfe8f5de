# The reference server: in-process over loopback, and as a process.
find_package(Qt6 REQUIRED COMPONENTS Test)
find_package(SQLite3 REQUIRED)

# The throwaway PostgreSQL cluster of the tests and the backend benchmark.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
add_library(corvessa_privatepostgres STATIC support/privatepostgres.h support/privatepostgres.cpp)
corvessa_headers(corvessa_privatepostgres)
target_link_libraries(corvessa_privatepostgres PUBLIC corvessa_options Qt6::Core Qt6::Network PkgConfig::LIBPQ)

# Each case runs on both stores; the PostgreSQL ones carry their own label
# ("ctest -L server" takes both, "ctest -L postgres" only those).
# Another connection holding a store's write lock, for the tests that meet it.
add_library(corvessa_storelock STATIC support/storelock.h support/storelock.cpp)
corvessa_headers(corvessa_storelock)
target_link_libraries(corvessa_storelock PUBLIC corvessa_options corvessa_server SQLite::SQLite3 PkgConfig::LIBPQ)

corvessa_test(NAME test_server SOURCES test_server.cpp support/serverfixture.h
              LIBS corvessa_server corvessa_privatepostgres corvessa_storelock Qt6::Test SQLite::SQLite3 PkgConfig::LIBPQ
              LABELS server TEST_FILTER "-*/Postgres")
gtest_discover_tests(test_server DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES TEST_LIST test_server_postgres_cases
  TEST_FILTER "*/Postgres"
  PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" LABELS "server-postgres")

# Its metrics and health, and its small parts.
corvessa_test(NAME test_server_metrics SOURCES test_server_metrics.cpp support/serverfixture.h
              LIBS corvessa_server corvessa_privatepostgres LABELS server TEST_FILTER "-*/Postgres")
gtest_discover_tests(test_server_metrics DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
  TEST_LIST test_server_metrics_postgres_cases TEST_FILTER "*/Postgres"
  PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" LABELS "server-postgres")
corvessa_test(NAME test_serverparts SOURCES test_serverparts.cpp LIBS corvessa_server LABELS server)

# The server program started by the tests.
add_library(corvessa_serverprocess STATIC support/serverprocess.h support/serverprocess.cpp)
corvessa_headers(corvessa_serverprocess)
target_link_libraries(corvessa_serverprocess PUBLIC corvessa_options corvessa_net corvessa_testsupport Qt6::Core Qt6::Network GTest::gtest)
target_compile_definitions(corvessa_serverprocess PUBLIC CORVESSA_SERVER_PATH="$<TARGET_FILE:corvessaserver>")
add_dependencies(corvessa_serverprocess corvessaserver)

corvessa_test(NAME test_server_process SOURCES test_server_process.cpp
              LIBS corvessa_server corvessa_serverprocess corvessa_privatepostgres LABELS server
              TEST_FILTER "-*/Postgres")
gtest_discover_tests(test_server_process DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
  TEST_LIST test_server_process_postgres_cases TEST_FILTER "*/Postgres"
  PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" LABELS "server-postgres")

# The agent's engine and outbox against the real server, which comes and goes.
corvessa_test(NAME test_outbox_server SOURCES test_outbox_server.cpp
              LIBS corvessa_engine corvessa_serverprocess LABELS engine)

# The reference server inside a test process.
add_library(corvessa_localserver STATIC support/localserver.h support/localserver.cpp)
corvessa_headers(corvessa_localserver)
target_link_libraries(corvessa_localserver PUBLIC corvessa_options corvessa_server)

# The agent's persistent connection and registration.
corvessa_test(NAME test_serverconnection SOURCES test_serverconnection.cpp
              LIBS corvessa_appcore corvessa_localserver corvessa_serverprocess LABELS server)
# The agent's start without a window.
corvessa_test(NAME test_agent SOURCES test_agent.cpp LIBS corvessa_appcore corvessa_localserver corvessa_serverprocess
              corvessa_jobevent)

# The server program on PostgreSQL, alone and two processes on one port.
corvessa_test(NAME test_server_postgres SOURCES test_server_postgres.cpp
              LIBS corvessa_server corvessa_serverprocess corvessa_privatepostgres LABELS server-postgres)

# The console's queries, on both stores.
corvessa_test(NAME test_consolestore SOURCES test_consolestore.cpp
              LIBS corvessa_server corvessa_privatepostgres SQLite::SQLite3 PkgConfig::LIBPQ
              LABELS server TEST_FILTER "-*/Postgres")
gtest_discover_tests(test_consolestore DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
  TEST_LIST test_consolestore_postgres_cases TEST_FILTER "*/Postgres"
  PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" LABELS "server-postgres")

# Prices and what reports cost, on both stores.
corvessa_test(NAME test_prices SOURCES test_prices.cpp LIBS corvessa_server corvessa_privatepostgres
              LABELS server TEST_FILTER "-*/Postgres")
add_dependencies(corvessa_threaded_tests test_prices)
gtest_discover_tests(test_prices DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
  TEST_LIST test_prices_postgres_cases TEST_FILTER "*/Postgres"
  PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" LABELS "server-postgres")

# A month's statement, the same from both stores.
corvessa_test(NAME test_statements SOURCES test_statements.cpp LIBS corvessa_server corvessa_privatepostgres
              LABELS server-postgres)

# The CSV import of people, read and checked.
corvessa_test(NAME test_peopleimport SOURCES test_peopleimport.cpp LIBS corvessa_server LABELS server)

# The audit log, on both stores.
corvessa_test(NAME test_auditlog SOURCES test_auditlog.cpp LIBS corvessa_server corvessa_privatepostgres
              SQLite::SQLite3 PkgConfig::LIBPQ LABELS server TEST_FILTER "-*/Postgres")
gtest_discover_tests(test_auditlog DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
  TEST_LIST test_auditlog_postgres_cases TEST_FILTER "*/Postgres"
  PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" LABELS "server-postgres")

# Departments, on both stores.
corvessa_test(NAME test_departments SOURCES test_departments.cpp LIBS corvessa_server corvessa_privatepostgres
              LABELS server TEST_FILTER "-*/Postgres")
gtest_discover_tests(test_departments DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
  TEST_LIST test_departments_postgres_cases TEST_FILTER "*/Postgres"
  PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" LABELS "server-postgres")

# The directory's people in the store, on both stores.
corvessa_test(NAME test_directorysync SOURCES test_directorysync.cpp LIBS corvessa_server corvessa_privatepostgres
              SQLite::SQLite3 PkgConfig::LIBPQ LABELS server TEST_FILTER "-*/Postgres")
gtest_discover_tests(test_directorysync DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
  TEST_LIST test_directorysync_postgres_cases TEST_FILTER "*/Postgres"
  PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" LABELS "server-postgres")
# The schedule's sync thread, asked for from many threads.
add_dependencies(corvessa_threaded_tests test_directorysync)

# People from a throwaway slapd (Debian's slapd and ldap-utils).
find_program(SLAPD_EXECUTABLE slapd PATHS /usr/sbin NO_DEFAULT_PATH)
find_program(LDAPADD_EXECUTABLE ldapadd)
if(SLAPD_EXECUTABLE AND LDAPADD_EXECUTABLE)
  add_library(corvessa_privateldap STATIC support/privateldap.h support/privateldap.cpp)
  corvessa_headers(corvessa_privateldap)
  target_link_libraries(corvessa_privateldap PUBLIC corvessa_options corvessa_testsupport Qt6::Core Qt6::Network)
  target_compile_definitions(corvessa_privateldap PRIVATE CORVESSA_SLAPD="${SLAPD_EXECUTABLE}")
  corvessa_test(NAME test_ldapdirectory SOURCES test_ldapdirectory.cpp LIBS corvessa_server corvessa_privateldap
                corvessa_serverprocess corvessa_consolefixture LABELS server)
else()
  message(WARNING "slapd or ldapadd not found (slapd, ldap-utils): the directory tests are left out")
endif()

# The console served on loopback, and a raw HTTP client for it.
add_library(corvessa_consolefixture STATIC support/consolefixture.h support/consolefixture.cpp)
corvessa_headers(corvessa_consolefixture)
target_link_libraries(corvessa_consolefixture PUBLIC corvessa_options corvessa_server corvessa_privatepostgres
  corvessa_testsupport Qt6::Network GTest::gtest)

# The console over HTTP, on both stores.
corvessa_test(NAME test_console SOURCES test_console.cpp
              LIBS corvessa_consolefixture LABELS server TEST_FILTER "-*/Postgres")
add_dependencies(corvessa_threaded_tests test_console)
gtest_discover_tests(test_console DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
  TEST_LIST test_console_postgres_cases TEST_FILTER "*/Postgres"
  PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" LABELS "server-postgres")

# Money in the console: prices, departments, the import, drill-downs, statements.
corvessa_test(NAME test_moneyconsole SOURCES test_moneyconsole.cpp
              LIBS corvessa_consolefixture LABELS server TEST_FILTER "-*/Postgres")
gtest_discover_tests(test_moneyconsole DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
  TEST_LIST test_moneyconsole_postgres_cases TEST_FILTER "*/Postgres"
  PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" LABELS "server-postgres")

# The audit log and the accounts in the console, on both stores.
corvessa_test(NAME test_console_audit SOURCES test_console_audit.cpp
              LIBS corvessa_consolefixture LABELS server TEST_FILTER "-*/Postgres")
gtest_discover_tests(test_console_audit DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
  TEST_LIST test_console_audit_postgres_cases TEST_FILTER "*/Postgres"
  PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" LABELS "server-postgres")

# The console's limits: floods, live streams, DNS rebinding, on both stores.
corvessa_test(NAME test_console_limits SOURCES test_console_limits.cpp
              LIBS corvessa_consolefixture LABELS server TEST_FILTER "-*/Postgres")
add_dependencies(corvessa_threaded_tests test_console_limits)
gtest_discover_tests(test_console_limits DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
  TEST_LIST test_console_limits_postgres_cases TEST_FILTER "*/Postgres"
  PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" LABELS "server-postgres")

# Signing in to the console while someone guesses, on both stores.
corvessa_test(NAME test_console_signin SOURCES test_console_signin.cpp
              LIBS corvessa_consolefixture LABELS server TEST_FILTER "-*/Postgres")
add_dependencies(corvessa_threaded_tests test_console_signin)
gtest_discover_tests(test_console_signin DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
  TEST_LIST test_console_signin_postgres_cases TEST_FILTER "*/Postgres"
  PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" LABELS "server-postgres")

# What the console's data API sends: cut texts, capped replies, paged
# agents and plain refusals, on both stores.
corvessa_test(NAME test_console_bounds SOURCES test_console_bounds.cpp
              LIBS corvessa_consolefixture LABELS server TEST_FILTER "-*/Postgres")
add_dependencies(corvessa_threaded_tests test_console_bounds)
gtest_discover_tests(test_console_bounds DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
  TEST_LIST test_console_bounds_postgres_cases TEST_FILTER "*/Postgres"
  PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" LABELS "server-postgres")

# Thousands of persistent agent connections held by a small asynchronous
# client (bench/server_scale.py, which also times the server at site scale):
# look-ups and reports still answered, the connection limit's outcome and
# /metrics counting what was sent, on both stores.
add_test(NAME ServerScale.ThousandsOfPersistentConnections
  COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/bench/server_scale.py check --server $<TARGET_FILE:corvessaserver>
          --agents 3000)
set_tests_properties(ServerScale.ThousandsOfPersistentConnections PROPERTIES LABELS server TIMEOUT 300 COST 12)

# A month's statement as PDF, read back with poppler's tools.
corvessa_test(NAME test_statementpdf SOURCES test_statementpdf.cpp LIBS corvessa_server LABELS server)
add_dependencies(corvessa_threaded_tests test_statementpdf)
