# Writes the module-definition file of the Windows module from exports.txt:
# each name at its ordinal, spelled as the compiled objects define it. On
# 32-bit Windows a __stdcall name carries its argument bytes ("TWDLopen@8");
# the linker's --kill-at drops them from the export table, while the import
# library keeps them for callers compiled against the header.
# Arguments: NM, EXPORTS, OUTPUT, LIBRARY (the DLL's file name), OBJECTS (a list).
execute_process(COMMAND ${NM} --defined-only ${OBJECTS}
  OUTPUT_VARIABLE nm_out RESULT_VARIABLE nm_result)
if(NOT nm_result EQUAL 0)
  message(FATAL_ERROR "nm failed on the module's objects")
endif()
string(REGEX MATCHALL "[^\n]+" nm_lines "${nm_out}")
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/exports.cmake)
twdl_read_exports(${EXPORTS} names ordinals)
set(content "LIBRARY ${LIBRARY}\nEXPORTS\n")
foreach(name ordinal IN ZIP_LISTS names ordinals)
  set(symbol "")
  foreach(nm_line IN LISTS nm_lines)
    if(nm_line MATCHES " T _?(${name}(@[0-9]+)?)$")
      set(symbol ${CMAKE_MATCH_1})
      break()
    endif()
  endforeach()
  if(symbol STREQUAL "")
    message(FATAL_ERROR "the module defines no ${name}")
  endif()
  string(APPEND content "    ${symbol} @${ordinal}\n")
endforeach()
file(WRITE ${OUTPUT} "${content}")
