# The compile options shared by the tree.
#
# twdl_warnings: every target that compiles C or C++ links it (checked at the
# end of the configure by twdl_check_warnings). Third-party headers come in
# through imported targets, whose include directories are system ones, so
# their own warnings stay out.
add_library(twdl_warnings INTERFACE)
target_compile_options(twdl_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:C,CXX>:-Wall -Wextra -Wshadow -Wconversion -Wsign-conversion -Wpedantic>
  $<$<AND:$<COMPILE_LANGUAGE:C,CXX>,$<BOOL:${TWDL_WERROR}>>:-Werror>)

# The module and its platform layer: no exceptions or run-time type
# information (nothing may unwind across the exported C calls), and only the
# declared exports visible.
function(twdl_module_flags target)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# Fails the configure when a target of the tree that compiles C or C++ does
# not link twdl_warnings; the third-party sources that a build adds (the
# cross build's GoogleTest) are not checked.
function(twdl_check_warnings dir)
  cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${dir} NORMALIZE in_tree)
  if(NOT in_tree)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.(c|cc|cpp)$")
    if(NOT sources)
      continue()
    endif()
    get_target_property(libraries ${target} LINK_LIBRARIES)
    if(NOT libraries MATCHES "(^|;|:)twdl_warnings(>|;|$)")
      message(FATAL_ERROR "${target} (in ${dir}) does not link twdl_warnings")
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    twdl_check_warnings(${subdir})
  endforeach()
endfunction()
