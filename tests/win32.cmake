# The export table, as the initialisers that dll_check.cpp checks the DLL against.
include(${PROJECT_SOURCE_DIR}/cmake/exports.cmake)
twdl_write_exports_table(${PROJECT_SOURCE_DIR}/src/exports.txt
  ${CMAKE_CURRENT_BINARY_DIR}/generated/twdl_exports.inc)

# Each module as a host loads it, through the system's own calls.
foreach(module twdl_bmp twdl_bmpx)
  add_executable(dll_check_${module} dll_check.cpp)
  target_include_directories(dll_check_${module} PRIVATE ${PROJECT_SOURCE_DIR}/include
    ${CMAKE_CURRENT_SOURCE_DIR}/support ${CMAKE_CURRENT_BINARY_DIR}/generated)
  target_compile_definitions(dll_check_${module} PRIVATE TWDL_TEST_MODULE_DLL="${module}.dll")
  target_link_libraries(dll_check_${module} PRIVATE twdl_warnings GTest::gtest_main kernel32 user32
    version)
  add_dependencies(dll_check_${module} ${module})
  gtest_discover_tests(dll_check_${module} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${module}:")

  # The export table holds exactly the operations of exports.txt, at their ordinals.
  add_test(NAME exported_symbols:${module}
    COMMAND ${CMAKE_COMMAND} -DMODULE=$<TARGET_FILE:${module}>
            -DEXPORTS=${PROJECT_SOURCE_DIR}/src/exports.txt -DOBJDUMP=${CMAKE_OBJDUMP}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/check_pe_exports.cmake)

  # Its imports are the system's own DLLs only.
  add_test(NAME module_imports:${module}
    COMMAND ${CMAKE_COMMAND} -DFILE=$<TARGET_FILE:${module}> -DOBJDUMP=${CMAKE_OBJDUMP}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/check_pe_imports.cmake)
endforeach()
