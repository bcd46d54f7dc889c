# The host's programs of the Windows build need only the system's DLLs: the
# runtime is linked in, as in the module.
add_test(NAME host_tests_imports
  COMMAND ${CMAKE_COMMAND} -DFILE=$<TARGET_FILE:host_tests> -DOBJDUMP=${CMAKE_OBJDUMP}
          -P ${PROJECT_SOURCE_DIR}/tests/check_pe_imports.cmake)

# The PNG writer over the imaging component writes every kind of image; the
# files decode, with libpng outside Windows, to the pixels they were made of.
add_executable(wic_png_tests wic_png_test.cpp colour_win32_test.cpp)
target_compile_definitions(wic_png_tests PRIVATE TWDL_TEST_MODULE="$<TARGET_FILE:twdl_bmp>"
  TWDL_TEST_EXTENDED_MODULE="$<TARGET_FILE:twdl_bmpx>"
  TWDL_WIC_PNG_DIR="${CMAKE_CURRENT_BINARY_DIR}/wic_png"
  TWDL_WIC_COLOUR_DIR="${CMAKE_CURRENT_BINARY_DIR}/wic_png_colour")
target_link_libraries(wic_png_tests PRIVATE bmpread_support twdl_host twdl_test_support
  twdl_warnings GTest::gtest_main)
add_dependencies(wic_png_tests twdl_bmp twdl_bmpx)
add_test(NAME wic_png_write COMMAND wic_png_tests)
set_tests_properties(wic_png_write PROPERTIES FIXTURES_SETUP wic_png)
add_test(NAME wic_png_decodes_with_libpng
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/wic_png_check.sh ${CMAKE_CURRENT_BINARY_DIR}/wic_png
          ${CMAKE_CURRENT_BINARY_DIR})
set_tests_properties(wic_png_decodes_with_libpng PROPERTIES FIXTURES_REQUIRED wic_png)
# The PNG files with colour chunks, and the profiles they hold.
add_test(NAME wic_png_colour_decodes_with_libpng
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/wic_png_check.sh
          ${CMAKE_CURRENT_BINARY_DIR}/wic_png_colour ${CMAKE_CURRENT_BINARY_DIR})
set_tests_properties(wic_png_colour_decodes_with_libpng PROPERTIES FIXTURES_REQUIRED wic_png)
add_test(NAME wic_png_tests_imports
  COMMAND ${CMAKE_COMMAND} -DFILE=$<TARGET_FILE:wic_png_tests> -DOBJDUMP=${CMAKE_OBJDUMP}
          -P ${PROJECT_SOURCE_DIR}/tests/check_pe_imports.cmake)

# bmpread.exe under Wine: the same answers as the Linux tool (given as
# TWDL_LINUX_BMPREAD, else the committed manifest), names of any characters,
# existing outputs, standard streams, batches, cancels and the forms of a
# command line.
set(TWDL_LINUX_BMPREAD "" CACHE FILEPATH "The Linux build's bmpread, to compare bmpread.exe with")
foreach(part samples generated names cancel options)
  add_test(NAME bmpread_exe_${part}
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/bmpread_exe.sh ${part} $<TARGET_FILE:bmpread>
            ${PROJECT_SOURCE_DIR}/cmake/wine-run.sh ${PROJECT_SOURCE_DIR}/samples
            ${CMAKE_CURRENT_BINARY_DIR}/wic_png ${CMAKE_CURRENT_BINARY_DIR}/bmpread_exe_${part}
            ${TWDL_LINUX_BMPREAD})
  set_tests_properties(bmpread_exe_${part} PROPERTIES FIXTURES_REQUIRED wic_png)
endforeach()
add_test(NAME bmpread_exe_imports
  COMMAND ${CMAKE_COMMAND} -DFILE=$<TARGET_FILE:bmpread> -DOBJDUMP=${CMAKE_OBJDUMP}
          -P ${PROJECT_SOURCE_DIR}/tests/check_pe_imports.cmake)
