# The Windows build of the module. The platform layer is the system's own,
# reached through the inline wrappers of twdl_platform.h; the module is a DLL
# whose export table is exports.txt (through a module-definition file written
# from it) and whose resources come from res/twdl_bmp.rc.
add_library(twdl_platform INTERFACE)
target_include_directories(twdl_platform INTERFACE ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(twdl_platform INTERFACE kernel32 user32 version)

# The resource script apart, so that no compiler option reaches the resource compiler.
add_library(twdl_bmp_resources OBJECT ${PROJECT_SOURCE_DIR}/res/twdl_bmp.rc)
target_include_directories(twdl_bmp_resources PRIVATE ${PROJECT_SOURCE_DIR}/res)

add_library(twdl_bmp_objects OBJECT
  module.cpp
  image.cpp
  header.cpp
  rows.cpp
  rle.cpp
  platform/entry_win32.cpp)
target_include_directories(twdl_bmp_objects PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
  ${PROJECT_SOURCE_DIR}/res)
target_compile_definitions(twdl_bmp_objects PRIVATE TWDL_BUILDING_MODULE)
target_compile_options(twdl_bmp_objects PRIVATE -fno-exceptions -fno-rtti)
target_link_libraries(twdl_bmp_objects PRIVATE twdl_platform twdl_warnings)

set(module_definition ${CMAKE_CURRENT_BINARY_DIR}/twdl_bmp.def)
add_custom_command(OUTPUT ${module_definition}
  COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DEXPORTS=${CMAKE_CURRENT_SOURCE_DIR}/exports.txt
          -DOUTPUT=${module_definition} "-DOBJECTS=$<TARGET_OBJECTS:twdl_bmp_objects>"
          -P ${CMAKE_CURRENT_SOURCE_DIR}/module_definition.cmake
  DEPENDS twdl_bmp_objects $<TARGET_OBJECTS:twdl_bmp_objects> exports.txt module_definition.cmake
  VERBATIM)

add_library(twdl_bmp SHARED
  $<TARGET_OBJECTS:twdl_bmp_objects>
  $<TARGET_OBJECTS:twdl_bmp_resources>
  ${module_definition})
target_link_libraries(twdl_bmp PUBLIC twdl_platform)
target_link_options(twdl_bmp PRIVATE "LINKER:--kill-at" "LINKER:--no-undefined")
# The linker's import library would name the symbols as undecorated as the
# exports, which 32-bit callers do not look for: make it from the definitions.
add_custom_command(TARGET twdl_bmp POST_BUILD
  COMMAND ${CMAKE_DLLTOOL} --kill-at --input-def ${module_definition} --dllname twdl_bmp.dll
          --output-lib $<TARGET_LINKER_FILE:twdl_bmp>
  VERBATIM)
set_target_properties(twdl_bmp PROPERTIES PREFIX "" LINKER_LANGUAGE CXX)
