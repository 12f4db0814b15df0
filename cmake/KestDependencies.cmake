# Each part of the build (the library, its tests, the tool, ...) finds its packages through
# kest_find and then calls kest_require once: a configuration that lacks some of them stops
# with one message naming every missing Debian package, and for an optional part the switch
# that leaves it out.
#
#   kest_find(<part> <debian-package> <find_package arguments...>)
#   kest_require(<part>)
#
# Macros, not functions: find_package's <Name>_FOUND and kin must reach the caller.

macro(kest_find part package name)
  find_package(${name} ${ARGN})
  if(NOT ${name}_FOUND)
    list(APPEND KEST_MISSING_${part} ${package})
  endif()
endmacro()

# A package found through pkg-config, as the imported target PkgConfig::<prefix>.
#   kest_find_pkgconfig(<part> <debian-package> <prefix> <module>)
macro(kest_find_pkgconfig part package prefix module)
  find_package(PkgConfig)
  if(PkgConfig_FOUND)
    pkg_check_modules(${prefix} QUIET IMPORTED_TARGET ${module})
  endif()
  if(NOT ${prefix}_FOUND)
    list(APPEND KEST_MISSING_${part} ${package})
  endif()
endmacro()

# A program, as the cache variable <variable>.
#   kest_find_program(<part> <debian-package> <variable> <name>)
macro(kest_find_program part package variable name)
  find_program(${variable} ${name})
  if(NOT ${variable})
    list(APPEND KEST_MISSING_${part} ${package})
  endif()
endmacro()

macro(kest_require part)
  if(KEST_MISSING_${part})
    list(REMOVE_DUPLICATES KEST_MISSING_${part})
    list(JOIN KEST_MISSING_${part} " " kest_packages)
    string(CONCAT kest_message "${part} needs packages that are not installed: ${kest_packages}.\n"
                  "On Debian: apt-get install ${kest_packages}")
    if("${part}" MATCHES "^KEST_")
      string(APPEND kest_message "\nor configure with -D${part}=OFF to build without it.")
    endif()
    message(FATAL_ERROR "${kest_message}")
  endif()
endmacro()
