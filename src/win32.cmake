# The Windows build of the module. The platform layer is the system's own,
# reached through the wrappers of platform/win32.cpp: a static library linked
# into each module and each host, which exports none of it. Each module is a
# DLL whose export table is exports.txt (through a module-definition file
# written from it) and whose resources come from res/twdl_bmp.rc.
add_library(twdl_platform STATIC platform/win32.cpp)
target_include_directories(twdl_platform PUBLIC ${PROJECT_SOURCE_DIR}/include)
twdl_module_flags(twdl_platform)
target_link_libraries(twdl_platform PUBLIC kernel32 user32 version PRIVATE twdl_warnings)

set(TWDL_MODULE_PLATFORM_SOURCES platform/entry_win32.cpp)

# name: twdl_bmp (the described module) or twdl_bmpx (the extended one), whose
# objects twdl_add_module has compiled.
function(twdl_link_module name extended)
  # The resource script apart, so that no compiler option reaches the resource compiler.
  add_library(${name}_resources OBJECT ${PROJECT_SOURCE_DIR}/res/twdl_bmp.rc)
  target_include_directories(${name}_resources PRIVATE ${PROJECT_SOURCE_DIR}/res
    ${PROJECT_BINARY_DIR}/res)
  target_compile_definitions(${name}_resources PRIVATE TWDL_EXTENDED=${extended})

  set(module_definition ${CMAKE_CURRENT_BINARY_DIR}/${name}.def)
  add_custom_command(OUTPUT ${module_definition}
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DEXPORTS=${TWDL_EXPORTS_FILE}
            -DOUTPUT=${module_definition} -DLIBRARY=${name}.dll
            "-DOBJECTS=$<TARGET_OBJECTS:${name}_objects>"
            -P ${CMAKE_CURRENT_SOURCE_DIR}/module_definition.cmake
    DEPENDS ${name}_objects $<TARGET_OBJECTS:${name}_objects> exports.txt
            module_definition.cmake ${PROJECT_SOURCE_DIR}/cmake/exports.cmake
    VERBATIM)

  target_sources(${name} PRIVATE $<TARGET_OBJECTS:${name}_resources> ${module_definition})
  target_link_options(${name} PRIVATE "LINKER:--kill-at" "LINKER:--no-undefined")
  # The linker's import library would name the symbols as undecorated as the
  # exports, which 32-bit callers do not look for: make it from the definitions.
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_DLLTOOL} --kill-at --input-def ${module_definition} --dllname ${name}.dll
            --output-lib $<TARGET_LINKER_FILE:${name}>
    VERBATIM)
  set_target_properties(${name} PROPERTIES PREFIX "")
endfunction()
