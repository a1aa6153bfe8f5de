# Settings every target of the project shares: standard, warnings, sanitizers, the version.
include(${CMAKE_CURRENT_LIST_DIR}/CorvessaVersion.cmake)
add_library(corvessa_options INTERFACE)
target_compile_features(corvessa_options INTERFACE cxx_std_20)
target_compile_definitions(corvessa_options INTERFACE
  CORVESSA_VERSION_NUMBER=${CORVESSA_VERSION_NUMBER}
  QT_NO_CAST_FROM_ASCII QT_NO_CAST_TO_ASCII QT_NO_NARROWING_CONVERSIONS_IN_CONNECT
  QT_NO_FOREACH QT_NO_CONTEXTLESS_CONNECT)
target_compile_options(corvessa_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Woverloaded-virtual
  -Wimplicit-fallthrough)
if(CORVESSA_WERROR)
  target_compile_options(corvessa_options INTERFACE -Werror)
endif()
# The hardening Debian gives its packages (dpkg-buildflags), for optimised
# builds; sanitizer builds check more than this on their own.
if(NOT CORVESSA_SANITIZE AND NOT CORVESSA_FUZZ)
  target_compile_options(corvessa_options INTERFACE -fstack-protector-strong -Wformat -Werror=format-security)
  target_compile_definitions(corvessa_options INTERFACE
    $<$<OR:$<CONFIG:Release>,$<CONFIG:RelWithDebInfo>,$<CONFIG:MinSizeRel>>:_FORTIFY_SOURCE=2>)
endif()
if(CORVESSA_SANITIZE)
  # Debug builds bring their own -g; the tests ask for less of it.
  set(_san -fsanitize=${CORVESSA_SANITIZE} -fno-omit-frame-pointer $<$<NOT:$<CONFIG:Debug>>:-g>)
  if(CORVESSA_SANITIZE MATCHES "undefined")
    list(APPEND _san -fno-sanitize-recover=undefined)
  endif()
  target_compile_options(corvessa_options INTERFACE ${_san})
  target_link_options(corvessa_options INTERFACE ${_san})
endif()
if(CORVESSA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "Fuzzing needs clang; use a fresh build folder with -DCORVESSA_FUZZ=ON")
  endif()
  # Coverage for libFuzzer in every library of ours; the fuzz targets add
  # the fuzzer's main.
  set(_fuzz -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g)
  target_compile_options(corvessa_options INTERFACE ${_fuzz})
  target_link_options(corvessa_options INTERFACE -fsanitize=address,undefined)
endif()
