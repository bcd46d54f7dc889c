# The host's programs of the Windows build need only the system's DLLs: the
# runtime is linked in, as in the module.
add_test(NAME host_tests_imports
  COMMAND ${CMAKE_COMMAND} -DFILE=$<TARGET_FILE:host_tests> -DOBJDUMP=${CMAKE_OBJDUMP}
          -P ${PROJECT_SOURCE_DIR}/tests/check_pe_imports.cmake)
