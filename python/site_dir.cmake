# Run by cmake --install before the package's files: sets KEST_PYTHON_SITE, the directory
# under the prefix where the interpreter finds packages (see site_dir.py).
execute_process(COMMAND "${KEST_PYTHON_INTERPRETER}" "${KEST_PYTHON_SITE_SCRIPT}"
                        "${CMAKE_INSTALL_PREFIX}"
                OUTPUT_VARIABLE kest_site_lines RESULT_VARIABLE kest_site_failed
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT kest_site_failed EQUAL 0)
  message(FATAL_ERROR "kestio: ${KEST_PYTHON_INTERPRETER} cannot name its site directory")
endif()
string(REPLACE "\n" ";" kest_site_lines "${kest_site_lines}")
list(GET kest_site_lines 0 KEST_PYTHON_SITE)
list(GET kest_site_lines 1 kest_site_searched)
if(NOT kest_site_searched STREQUAL "searched")
  message(STATUS "kestio: ${KEST_PYTHON_INTERPRETER} does not search "
                 "${CMAKE_INSTALL_PREFIX}/${KEST_PYTHON_SITE}: add it to PYTHONPATH")
endif()
