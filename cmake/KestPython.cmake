# KEST_PYTHON: the Python package kestio (python/), built with pybind11 for Debian's
# /usr/bin/python3 (the python3 first on a PATH may be another one; -DPython_EXECUTABLE=...
# names another). On by default when the interpreter, its headers, pybind11 and numpy are all
# found; turned on without them, the configuration stops naming the missing packages.

if(NOT DEFINED Python_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python_EXECUTABLE /usr/bin/python3)
endif()
set(KEST_MISSING_KEST_PYTHON)
if(NOT KEST_FUZZ)
  kest_find(KEST_PYTHON python3-dev Python 3 QUIET COMPONENTS Interpreter Development.Module)
  if(Python_FOUND)
    kest_find(KEST_PYTHON pybind11-dev pybind11 2.6 CONFIG QUIET)
    execute_process(COMMAND ${Python_EXECUTABLE} -c "import numpy"
                    RESULT_VARIABLE kest_numpy_missing OUTPUT_QUIET ERROR_QUIET)
    if(NOT kest_numpy_missing EQUAL 0)
      list(APPEND KEST_MISSING_KEST_PYTHON python3-numpy)
    endif()
  else()
    list(APPEND KEST_MISSING_KEST_PYTHON pybind11-dev python3-numpy)
  endif()
endif()
if(KEST_FUZZ OR KEST_MISSING_KEST_PYTHON)
  set(kest_python_default OFF)
else()
  set(kest_python_default ON)
endif()
option(KEST_PYTHON "Build the Python package kestio (pybind11, numpy)" ${kest_python_default})
if(NOT KEST_PYTHON AND NOT KEST_FUZZ AND KEST_MISSING_KEST_PYTHON)
  list(JOIN KEST_MISSING_KEST_PYTHON " " kest_packages)
  message(STATUS "KEST_PYTHON is off, its packages are missing (on Debian: apt-get install "
                 "${kest_packages})")
endif()
if(KEST_PYTHON AND NOT KEST_FUZZ)
  kest_require(KEST_PYTHON)
endif()
