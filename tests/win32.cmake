# The module as a host loads it, through the system's own calls.
add_executable(dll_check dll_check.cpp)
target_include_directories(dll_check PRIVATE ${PROJECT_SOURCE_DIR}/include
  ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_link_libraries(dll_check PRIVATE twdl_warnings GTest::gtest_main kernel32 user32 version)
add_dependencies(dll_check twdl_bmp)
gtest_discover_tests(dll_check DISCOVERY_TIMEOUT 60)

# The export table holds exactly the operations of exports.txt, at their ordinals.
add_test(NAME exported_symbols
  COMMAND ${CMAKE_COMMAND} -DMODULE=$<TARGET_FILE:twdl_bmp>
          -DEXPORTS=${PROJECT_SOURCE_DIR}/src/exports.txt -DOBJDUMP=${CMAKE_OBJDUMP}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/check_pe_exports.cmake)

# Its imports are the system's own DLLs only.
add_test(NAME module_imports
  COMMAND ${CMAKE_COMMAND} -DFILE=$<TARGET_FILE:twdl_bmp> -DOBJDUMP=${CMAKE_OBJDUMP}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/check_pe_imports.cmake)
