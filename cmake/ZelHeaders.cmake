# zel_target_headers(target)
#
# Headers are included by their paths from the top of the tree
# ("platform/zel_ipc.h"), but a target sees only the folders of the targets it
# links: each target's include folder under the build tree holds one link, at
# the target's own folder path, to that folder. An include of a folder that a
# target does not link (one that runs against the layering) fails to build.
# A folder's subfolders come with it; those that are targets of their own are
# linked by it.
function(zel_target_headers target)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(root ${CMAKE_BINARY_DIR}/inc/${target})
  get_filename_component(parent ${root}/${rel} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${rel} SYMBOLIC)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()
