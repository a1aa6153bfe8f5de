# The administrators' console in a real browser: Debian's Chromium, chromedriver
# and python3-selenium (scripts/setup.sh installs them). One run starts its own
# server on a seeded temporary store and saves the screenshots of docs/screenshots.md.
if(NOT TARGET corvessaserver)
  return()
endif()

# Debian's interpreter: another python3 earlier on PATH lacks Debian's modules.
set(CORVESSA_SYSTEM_PYTHON /usr/bin/python3 CACHE FILEPATH "Python with Debian's python3-selenium, for the browser tests")
# CORVESSA_CONSOLE_SCREENSHOTS in the environment of a run overrides this folder.
set(CORVESSA_CONSOLE_SCREENSHOTS ${CMAKE_BINARY_DIR}/console-screenshots CACHE PATH
    "Where the browser tests save the console's screenshots")

add_test(NAME Console.InBrowser
  COMMAND ${CORVESSA_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/browser/test_console.py
          --server $<TARGET_FILE:corvessaserver> --screenshots ${CORVESSA_CONSOLE_SCREENSHOTS})
# COST: about its seconds here; ctest starts it early.
set_tests_properties(Console.InBrowser PROPERTIES LABELS "browser" TIMEOUT 300 COST 40)

# Money in the browser: prices, a department down to a job, the import, statements.
add_test(NAME Console.MoneyInBrowser
  COMMAND ${CORVESSA_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/browser/test_money.py
          --server $<TARGET_FILE:corvessaserver> --screenshots ${CORVESSA_CONSOLE_SCREENSHOTS})
set_tests_properties(Console.MoneyInBrowser PROPERTIES LABELS "browser" TIMEOUT 300 COST 30)

# Roles: an auditor sees every page and changes nothing; an administrator's role
# change shows in the audit log.
add_test(NAME Console.RolesInBrowser
  COMMAND ${CORVESSA_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/browser/test_roles.py
          --server $<TARGET_FILE:corvessaserver> --screenshots ${CORVESSA_CONSOLE_SCREENSHOTS})
set_tests_properties(Console.RolesInBrowser PROPERTIES LABELS "browser" TIMEOUT 300 COST 20)
