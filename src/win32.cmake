# The Windows build of the module. The platform layer is the system's own,
# reached through the wrappers of platform/win32.cpp: a static library linked
# into each module and each host, which exports none of it. Each module is a
# DLL whose export table is exports.txt (through a module-definition file
# written from it) and whose resources come from res/twdl_bmp.rc.
add_library(twdl_platform STATIC platform/win32.cpp)
target_include_directories(twdl_platform PUBLIC ${PROJECT_SOURCE_DIR}/include)
target_compile_options(twdl_platform PRIVATE -fno-exceptions -fno-rtti)
target_link_libraries(twdl_platform PUBLIC kernel32 user32 version PRIVATE twdl_warnings)

# name: twdl_bmp (the described module) or twdl_bmpx (the extended one).
function(twdl_add_module name extended)
  # The resource script apart, so that no compiler option reaches the resource compiler.
  add_library(${name}_resources OBJECT ${PROJECT_SOURCE_DIR}/res/twdl_bmp.rc)
  target_include_directories(${name}_resources PRIVATE ${PROJECT_SOURCE_DIR}/res)
  target_compile_definitions(${name}_resources PRIVATE TWDL_EXTENDED=${extended})

  add_library(${name}_objects OBJECT ${TWDL_MODULE_SOURCES} platform/entry_win32.cpp)
  if(extended)
    target_sources(${name}_objects PRIVATE ${TWDL_EXTENDED_SOURCES})
  endif()
  target_include_directories(${name}_objects PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
    ${PROJECT_SOURCE_DIR}/res)
  target_compile_definitions(${name}_objects PRIVATE TWDL_BUILDING_MODULE TWDL_EXTENDED=${extended})
  target_compile_options(${name}_objects PRIVATE -fno-exceptions -fno-rtti)
  target_link_libraries(${name}_objects PRIVATE twdl_platform twdl_warnings)

  set(module_definition ${CMAKE_CURRENT_BINARY_DIR}/${name}.def)
  add_custom_command(OUTPUT ${module_definition}
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DEXPORTS=${CMAKE_CURRENT_SOURCE_DIR}/exports.txt
            -DOUTPUT=${module_definition} -DLIBRARY=${name}.dll
            "-DOBJECTS=$<TARGET_OBJECTS:${name}_objects>"
            -P ${CMAKE_CURRENT_SOURCE_DIR}/module_definition.cmake
    DEPENDS ${name}_objects $<TARGET_OBJECTS:${name}_objects> exports.txt
            module_definition.cmake
    VERBATIM)

  add_library(${name} SHARED
    $<TARGET_OBJECTS:${name}_objects>
    $<TARGET_OBJECTS:${name}_resources>
    ${module_definition})
  target_link_libraries(${name} PUBLIC twdl_platform)
  target_link_options(${name} PRIVATE "LINKER:--kill-at" "LINKER:--no-undefined")
  # The linker's import library would name the symbols as undecorated as the
  # exports, which 32-bit callers do not look for: make it from the definitions.
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_DLLTOOL} --kill-at --input-def ${module_definition} --dllname ${name}.dll
            --output-lib $<TARGET_LINKER_FILE:${name}>
    VERBATIM)
  set_target_properties(${name} PROPERTIES PREFIX "" LINKER_LANGUAGE CXX)
endfunction()
twdl_add_module(twdl_bmp 0)
twdl_add_module(twdl_bmpx 1)
