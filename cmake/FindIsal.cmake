# ISA-L's compression library (Debian's libisal-dev), found by its files: it ships no CMake or
# pkg-config file of its own. Gives the target Isal::Isal.
find_path(Isal_INCLUDE_DIR isa-l/igzip_lib.h)
find_library(Isal_LIBRARY isal)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Isal REQUIRED_VARS Isal_LIBRARY Isal_INCLUDE_DIR)

if(Isal_FOUND AND NOT TARGET Isal::Isal)
  add_library(Isal::Isal INTERFACE IMPORTED)
  target_include_directories(Isal::Isal INTERFACE ${Isal_INCLUDE_DIR})
  target_link_libraries(Isal::Isal INTERFACE ${Isal_LIBRARY})
endif()
