# Compares the export table of a Windows DLL with a list of names, one a line.
#   cmake -DOBJDUMP=<cross objdump> -DDLL=<PLC_Veldra.dll> -DLIST=<exports.txt>
#         -P cmake/check-dll-exports.cmake
# Fails, naming the differences, unless the DLL exports exactly the listed
# names, undecorated.
foreach(var OBJDUMP DLL LIST)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check-dll-exports: ${var} not given")
  endif()
endforeach()

execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "check-dll-exports: ${OBJDUMP} -p ${DLL} failed (${rc})")
endif()

# The names are the lines "[  n] name" of the "[Ordinal/Name Pointer] Table",
# which ends at the first blank line.
string(REPLACE ";" "\\;" dump "${dump}")
string(REPLACE "\n" ";" lines "${dump}")
set(exported "")
set(in_table FALSE)
foreach(line IN LISTS lines)
  if(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
    set(in_table TRUE)
  elseif(in_table)
    if(line MATCHES "^[ \t]*\\[ *[0-9]+\\] (.+)$")
      list(APPEND exported "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^[ \t\r]*$")
      break()
    endif()
  endif()
endforeach()

file(STRINGS ${LIST} listed)
list(FILTER listed EXCLUDE REGEX "^[ \t]*$")

set(missing ${listed})
list(REMOVE_ITEM missing ${exported})
set(extra ${exported})
list(REMOVE_ITEM extra ${listed})
list(LENGTH exported n_exported)
list(LENGTH listed n_listed)
if(missing OR extra)
  list(JOIN missing " " missing)
  list(JOIN extra " " extra)
  message(FATAL_ERROR "export table of ${DLL} differs from ${LIST}\n"
    "  not exported: ${missing}\n  exported but not listed: ${extra}")
endif()
message(STATUS "${DLL}: ${n_exported} exports, exactly the ${n_listed} listed names")
