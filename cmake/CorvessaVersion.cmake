# The version is written once, in the top CMakeLists.txt's project(). This
# reads it there (the Windows layer's cross build is a project of its own)
# and gives CORVESSA_VERSION ("4.01") and CORVESSA_VERSION_NUMBER (401, as
# the agent sends it); the code gets the number as a definition.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../CMakeLists.txt _corvessa_project
     REGEX "^project\\(CorvessaPrinterMonitor VERSION [0-9]+\\.[0-9][0-9]")
if(NOT _corvessa_project MATCHES "VERSION ([0-9]+)\\.([0-9][0-9])")
  message(FATAL_ERROR "no version (major.two digits) in the top CMakeLists.txt's project()")
endif()
set(CORVESSA_VERSION "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}")
math(EXPR CORVESSA_VERSION_NUMBER "${CMAKE_MATCH_1} * 100 + ${CMAKE_MATCH_2}")
