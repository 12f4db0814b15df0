# KEST_PYTHON: the Python package kestio (python/), built with pybind11 for Debian's
# /usr/bin/python3 (the python3 first on a PATH may be another one; -DPython_EXECUTABLE=...
# names another). As KEST_TOOLS: on by default in a build of kestIO itself; when on, the
# interpreter, its headers, pybind11 and numpy are found or the configuration stops naming the
# missing packages; when off, nothing of Python's is looked for.

option(KEST_PYTHON "Build the Python package kestio (pybind11, numpy)" ${PROJECT_IS_TOP_LEVEL})
if(KEST_PYTHON AND NOT KEST_FUZZ)
  if(NOT DEFINED Python_EXECUTABLE AND EXISTS /usr/bin/python3)
    set(Python_EXECUTABLE /usr/bin/python3)
  endif()
  kest_find(KEST_PYTHON python3-dev Python 3 QUIET COMPONENTS Interpreter Development.Module)
  if(Python_FOUND)
    kest_find(KEST_PYTHON pybind11-dev pybind11 2.6 CONFIG QUIET)
    # The sidecar's rule is the shared layer's, which reads and writes JSON.
    kest_find(KEST_PYTHON nlohmann-json3-dev nlohmann_json 3)
    execute_process(COMMAND ${Python_EXECUTABLE} -c "import numpy"
                    RESULT_VARIABLE kest_numpy_missing OUTPUT_QUIET ERROR_QUIET)
    if(NOT kest_numpy_missing EQUAL 0)
      list(APPEND KEST_MISSING_KEST_PYTHON python3-numpy)
    endif()
  else()
    list(APPEND KEST_MISSING_KEST_PYTHON pybind11-dev python3-numpy)
  endif()
  kest_require(KEST_PYTHON)
endif()
