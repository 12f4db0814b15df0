# The warnings of every target of the build, set in one place:
#
#   kest_warnings(<target> [STRICT])
#
# -Wall -Wextra -Wpedantic for every target; STRICT adds -Wshadow and -Wconversion (the library,
# the tool and the layer it shares with the Python package). KEST_WERROR makes them errors.
function(kest_warnings target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "STRICT" "" "")
  set(warnings -Wall -Wextra -Wpedantic)
  if(arg_STRICT)
    list(APPEND warnings -Wshadow -Wconversion)
  endif()
  target_compile_options(${target} PRIVATE ${warnings} $<$<BOOL:${KEST_WERROR}>:-Werror>)
endfunction()
