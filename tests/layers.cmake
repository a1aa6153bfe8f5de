# The layers hold by construction: a file of a lower layer that includes a
# header of a higher one does not compile. Each probe is one such file,
# checked by its test with the include path its library gives (the probe's
# target only holds that path; nothing is built), and the test passes only on
# the compiler's "not found" for that very header.
# probe: "<library> <header it must not see>"
set(_layer_probes
  "corvessa_platform common/text.h"        # the platform is below common
  "corvessa_common net/protocol.h"         # common is below the exchange
  "corvessa_net monitor/jobengine.h"       # the exchange is below the engine
  "corvessa_engine forms/messagedialogs.h" # the core never sees widgets
  "corvessa_engine server/storage.h"       # the agent never sees the server
  "corvessa_server monitor/jobengine.h"    # nor the server the agent
  "corvessa_appcore platform/linux/eventsource/poller.h") # a part private to the CUPS adapter
foreach(probe IN LISTS _layer_probes)
  separate_arguments(probe)
  list(GET probe 0 library)
  list(GET probe 1 header)
  if(NOT TARGET ${library})
    continue()
  endif()
  string(MAKE_C_IDENTIFIER "${library}_${header}" name)
  set(source ${CMAKE_CURRENT_BINARY_DIR}/layers/${name}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "#include \"${header}\"\n")
  add_library(layer_probe_${name} OBJECT EXCLUDE_FROM_ALL ${source})
  target_link_libraries(layer_probe_${name} PRIVATE ${library})
  set_target_properties(layer_probe_${name} PROPERTIES AUTOMOC OFF)
  set(test Layers.${library}.DoesNotSee.${header})
  add_test(NAME ${test}
    COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only
            "-I$<JOIN:$<TARGET_PROPERTY:layer_probe_${name},INCLUDE_DIRECTORIES>,;-I>" ${source}
    COMMAND_EXPAND_LISTS)
  string(REPLACE "." "\\." header_pattern "${header}")
  set_tests_properties(${test} PROPERTIES LABELS unit
    PASS_REGULAR_EXPRESSION "${header_pattern}: No such file or directory")
endforeach()
