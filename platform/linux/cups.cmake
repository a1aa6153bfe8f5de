# CUPS events into the monitor's change words: pure logic, Qt Core only,
# built and tested whether or not libcups or cupsd are installed.
add_library(corvessa_cupsevents STATIC
  ${CMAKE_CURRENT_LIST_DIR}/cupsevents.h
  ${CMAKE_CURRENT_LIST_DIR}/cupsevents.cpp)
corvessa_headers(corvessa_cupsevents)
target_link_libraries(corvessa_cupsevents
  PUBLIC corvessa_options corvessa_platform Qt6::Core)

# The spooler on CUPS (libcups; Debian ships no pkg-config file for it).
find_path(CUPS_INCLUDE_DIR cups/cups.h)
find_library(CUPS_LIBRARY cups)
if(NOT CUPS_INCLUDE_DIR OR NOT CUPS_LIBRARY)
  message(WARNING "libcups not found (libcups2-dev): the CUPS spooler and its tests are left out")
  return()
endif()

add_library(corvessa_cups STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ippdecode.h
  ${CMAKE_CURRENT_LIST_DIR}/ippdecode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cupsconnection.h
  ${CMAKE_CURRENT_LIST_DIR}/cupsconnection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cupseventsource.h
  ${CMAKE_CURRENT_LIST_DIR}/cupseventsource.cpp
  # The event source's parts, private to it: the worker in
  # cupseventsource.cpp owns and wires them.
  ${CMAKE_CURRENT_LIST_DIR}/eventsource/requests.h
  ${CMAKE_CURRENT_LIST_DIR}/eventsource/requests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/eventsource/subscription.h
  ${CMAKE_CURRENT_LIST_DIR}/eventsource/subscription.cpp
  ${CMAKE_CURRENT_LIST_DIR}/eventsource/buslistener.h
  ${CMAKE_CURRENT_LIST_DIR}/eventsource/buslistener.cpp
  ${CMAKE_CURRENT_LIST_DIR}/eventsource/poller.h
  ${CMAKE_CURRENT_LIST_DIR}/eventsource/poller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/eventsource/pushfollower.h
  ${CMAKE_CURRENT_LIST_DIR}/eventsource/pushfollower.cpp
  ${CMAKE_CURRENT_LIST_DIR}/eventsource/reconciler.h
  ${CMAKE_CURRENT_LIST_DIR}/eventsource/reconciler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/eventsource/watches.h
  ${CMAKE_CURRENT_LIST_DIR}/eventsource/watches.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cupsdocuments.h
  ${CMAKE_CURRENT_LIST_DIR}/cupsdocuments.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cupsspooler.h
  ${CMAKE_CURRENT_LIST_DIR}/cupsspooler.cpp)
# The event source's parts are its own; only their tests see them.
corvessa_headers(corvessa_cups PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/eventsource/requests.h
  ${CMAKE_CURRENT_LIST_DIR}/eventsource/subscription.h
  ${CMAKE_CURRENT_LIST_DIR}/eventsource/buslistener.h
  ${CMAKE_CURRENT_LIST_DIR}/eventsource/poller.h
  ${CMAKE_CURRENT_LIST_DIR}/eventsource/pushfollower.h
  ${CMAKE_CURRENT_LIST_DIR}/eventsource/reconciler.h
  ${CMAKE_CURRENT_LIST_DIR}/eventsource/watches.h)
target_include_directories(corvessa_cups SYSTEM PRIVATE ${CUPS_INCLUDE_DIR})
target_link_libraries(corvessa_cups
  PUBLIC corvessa_options corvessa_platform corvessa_cupsevents corvessa_pagecount Qt6::Core
  PRIVATE Qt6::DBus ${CUPS_LIBRARY})

# CreateSystemSpooler(): the one place that picks CUPS for the agent.
add_library(corvessa_systemspooler STATIC ${CMAKE_CURRENT_LIST_DIR}/systemspooler_linux.cpp)
target_link_libraries(corvessa_systemspooler PUBLIC corvessa_platform PRIVATE corvessa_cups)
