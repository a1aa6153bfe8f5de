# The spooler on CUPS (libcups; Debian ships no pkg-config file for it).
find_path(CUPS_INCLUDE_DIR cups/cups.h)
find_library(CUPS_LIBRARY cups)
if(NOT CUPS_INCLUDE_DIR OR NOT CUPS_LIBRARY)
  message(WARNING "libcups not found (libcups2-dev): the CUPS spooler and its tests are left out")
  return()
endif()

add_library(corvessa_cups STATIC
  ${CMAKE_CURRENT_LIST_DIR}/cupsspooler.h
  ${CMAKE_CURRENT_LIST_DIR}/cupsspooler.cpp)
target_include_directories(corvessa_cups PUBLIC ${PROJECT_SOURCE_DIR})
target_include_directories(corvessa_cups SYSTEM PRIVATE ${CUPS_INCLUDE_DIR})
target_link_libraries(corvessa_cups
  PUBLIC corvessa_options corvessa_platform Qt6::Core
  PRIVATE corvessa_common ${CUPS_LIBRARY})
