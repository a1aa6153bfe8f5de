# Include paths that keep the layers apart by construction. Code includes
# headers by their path from the source root ("common/text.h"). Instead of the
# source root, each target's include path is a folder of the build tree that
# holds links to that target's own headers only, at those same paths. A file
# sees the headers of its own target and of what it links, and an include
# across the layers fails to compile.
#
# corvessa_headers(<target> [PRIVATE <header>...] [DIRECTORIES <folder>...])
#   Every header among the target's sources is shown to the targets that link
#   it, except those named after PRIVATE (paths relative to the target's
#   folder), which only the target itself and corvessa_private_headers() see.
#   DIRECTORIES shows whole folders (relative to the source root), for test
#   helpers made of headers alone.
# corvessa_private_headers(<consumer> <target>)
#   Lets a test see the private headers of the target it tests.
function(corvessa_headers target)
  cmake_parse_arguments(H "" "" "PRIVATE;DIRECTORIES" ${ARGN})
  get_target_property(type ${target} TYPE)
  get_target_property(sources ${target} SOURCES)
  get_target_property(folder ${target} SOURCE_DIR)
  set(public_root ${PROJECT_BINARY_DIR}/include/${target})
  set(private_root ${PROJECT_BINARY_DIR}/include-private/${target})
  # Links of headers removed since the last run must not linger.
  file(REMOVE_RECURSE ${public_root} ${private_root})
  set(private_paths)
  foreach(header ${H_PRIVATE})
    cmake_path(ABSOLUTE_PATH header BASE_DIRECTORY ${folder} NORMALIZE OUTPUT_VARIABLE path)
    list(APPEND private_paths ${path})
  endforeach()
  set(has_private OFF)
  foreach(directory ${H_DIRECTORIES})
    _corvessa_link_header(${PROJECT_SOURCE_DIR}/${directory} ${public_root}/${directory})
  endforeach()
  foreach(source ${sources})
    if(NOT source MATCHES "\\.h$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${folder} NORMALIZE OUTPUT_VARIABLE path)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${path} NORMALIZE in_tree)
    if(NOT in_tree)
      continue() # generated into the build tree, found there
    endif()
    cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE relative)
    set(shown_whole OFF)
    foreach(directory ${H_DIRECTORIES})
      cmake_path(IS_PREFIX directory ${relative} NORMALIZE inside)
      if(inside)
        set(shown_whole ON)
      endif()
    endforeach()
    if(shown_whole)
      continue()
    elseif(path IN_LIST private_paths)
      _corvessa_link_header(${path} ${private_root}/${relative})
      set(has_private ON)
    else()
      _corvessa_link_header(${path} ${public_root}/${relative})
    endif()
  endforeach()
  file(MAKE_DIRECTORY ${public_root})
  if(type STREQUAL "EXECUTABLE")
    target_include_directories(${target} PRIVATE ${public_root})
  elseif(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${public_root})
  else()
    target_include_directories(${target} PUBLIC ${public_root})
  endif()
  if(has_private)
    target_include_directories(${target} PRIVATE ${private_root})
  endif()
endfunction()

function(corvessa_private_headers consumer target)
  target_include_directories(${consumer} PRIVATE ${PROJECT_BINARY_DIR}/include-private/${target})
endfunction()

# A symbolic link where the file system has them; a copy elsewhere, which
# then brings CMake back when the header changes.
function(_corvessa_link_header source link)
  cmake_path(GET link PARENT_PATH parent)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${source} ${link} SYMBOLIC COPY_ON_ERROR)
  if(NOT IS_SYMLINK ${link})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  endif()
endfunction()
