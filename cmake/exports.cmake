# The one reader of src/exports.txt, the module's export table: one
# "ORDINAL NAME" pair a line. Included by the build and by the scripts that
# write and check the export tables.

# Sets names_var and ordinals_var (in the caller's scope) to the names and
# the ordinals of the table, in its order; fails on a malformed line.
function(twdl_read_exports file names_var ordinals_var)
  file(STRINGS ${file} lines)
  set(names "")
  set(ordinals "")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^([0-9]+) ([A-Za-z_][A-Za-z0-9_]*)$")
      message(FATAL_ERROR "${file}: not an ordinal and a name: '${line}'")
    endif()
    list(APPEND ordinals ${CMAKE_MATCH_1})
    list(APPEND names ${CMAKE_MATCH_2})
  endforeach()
  set(${names_var} ${names} PARENT_SCOPE)
  set(${ordinals_var} ${ordinals} PARENT_SCOPE)
endfunction()

# Writes the table as C initialisers, one "{ORDINAL, "NAME"}," a line, for
# programs that check the exports by name and ordinal.
function(twdl_write_exports_table file output)
  twdl_read_exports(${file} names ordinals)
  set(content "")
  foreach(name ordinal IN ZIP_LISTS names ordinals)
    string(APPEND content "{${ordinal}, \"${name}\"},\n")
  endforeach()
  file(CONFIGURE OUTPUT ${output} CONTENT "${content}")
endfunction()
