# The project's warnings, in one place: every target of ours calls
#   plc_warnings(<target>)
# which adds -Wall -Wextra, and -Werror only when PLC_WERROR is on (CI turns
# it on in every leg; a user's build keeps going on a warning a newer or
# older compiler reports).
option(PLC_WERROR "Treat compiler warnings as errors (on in CI)" OFF)

function(plc_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra $<$<BOOL:${PLC_WERROR}>:-Werror>)
endfunction()
