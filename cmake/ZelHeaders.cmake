# zel_target_headers(target [FOLDER subfolder] [HEADERS pattern ...])
#
# Headers are included by their paths from the top of the tree
# ("platform/zel_ipc.h"), but a target sees only the headers of the targets it
# links: each target's include folder under the build tree mirrors the
# headers the target offers, at their paths from the top, in real folders
# holding one link per header. An include of a header that a target does not
# link (one that runs against the layering) fails to build, and so does a
# path that climbs with "..": it climbs inside the mirror, where only the
# target's own headers lie.
#
# A target offers the headers of its folder (FOLDER: a subfolder of it) and of
# the subfolders that are not targets of their own; those have a
# CMakeLists.txt and offer their headers themselves. HEADERS names the
# headers instead (patterns relative to the folder): a small target that
# serves one side-use offers only what that use needs.
#
# The mirror is made at configure time; a header added to a folder makes the
# next build configure again. Each target's header list is kept in its
# property ZEL_HEADERS (root-relative paths), for the check that every header
# compiles alone (zel_check_headers).
function(zel_target_headers target)
  cmake_parse_arguments(H "" "FOLDER" "HEADERS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  if(H_FOLDER)
    set(dir ${dir}/${H_FOLDER})
  endif()
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
  set(root ${CMAKE_BINARY_DIR}/inc/${target})

  if(H_HEADERS)
    list(TRANSFORM H_HEADERS PREPEND ${dir}/)
    file(GLOB headers RELATIVE ${dir} CONFIGURE_DEPENDS ${H_HEADERS})
  else()
    file(GLOB_RECURSE headers RELATIVE ${dir} CONFIGURE_DEPENDS ${dir}/*.h ${dir}/*.hpp ${dir}/*.inc)
    file(GLOB_RECURSE targets RELATIVE ${dir} CONFIGURE_DEPENDS ${dir}/*/CMakeLists.txt)
    foreach(t ${targets})
      get_filename_component(sub ${t} DIRECTORY)
      list(FILTER headers EXCLUDE REGEX "^${sub}/")
    endforeach()
  endif()

  # An older build tree linked the whole folder here: remove that link itself
  # (never what it leads to) before the mirror is made afresh.
  if(IS_SYMLINK ${root}/${rel})
    file(REMOVE ${root}/${rel})
  endif()
  file(REMOVE_RECURSE ${root})
  set(paths "")
  foreach(h ${headers})
    get_filename_component(parent ${root}/${rel}/${h} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${dir}/${h} ${root}/${rel}/${h} SYMBOLIC)
    list(APPEND paths ${rel}/${h})
  endforeach()
  file(MAKE_DIRECTORY ${root})
  set_property(TARGET ${target} PROPERTY ZEL_HEADERS ${paths})
  set_property(GLOBAL APPEND PROPERTY ZEL_HEADER_TARGETS ${target})

  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()

# zel_check_headers(): every header offered by a target compiles alone, with
# that target's include folders and definitions and nothing else: one
# source that includes only the header, per header, in an object library of
# the target's (zel_headers_<target>), all built by zel_header_check. A
# header that leans on an include its includer happened to make first, or
# on a folder its target does not link, fails the build there.
function(zel_check_headers)
  get_property(targets GLOBAL PROPERTY ZEL_HEADER_TARGETS)
  add_custom_target(zel_header_check ALL)
  foreach(target ${targets})
    get_target_property(headers ${target} ZEL_HEADERS)
    list(FILTER headers INCLUDE REGEX "\\.(h|hpp)$")
    if(NOT headers)
      continue()
    endif()
    set(sources "")
    foreach(h ${headers})
      set(src ${CMAKE_BINARY_DIR}/header-check/${target}/${h}.cpp)
      file(CONFIGURE OUTPUT ${src} CONTENT "#include \"${h}\"\n")
      list(APPEND sources ${src})
    endforeach()
    add_library(zel_headers_${target} OBJECT ${sources})
    target_link_libraries(zel_headers_${target} PRIVATE ${target})
    add_dependencies(zel_header_check zel_headers_${target})
  endforeach()
endfunction()
