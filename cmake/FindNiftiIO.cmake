# The NIfTI reference library of both versions, nifti2_io (Debian's libnifti2-dev): it reads
# NIfTI-1, NIfTI-2 and Analyze headers alike. Found by its files: Debian 12's
# NIFTIConfig.cmake names files it does not install (libraries outside the multiarch directory,
# the programs of nifti-bin) and stops the configuration. Gives the target NiftiIO::NiftiIO.
find_path(NiftiIO_INCLUDE_DIR nifti2_io.h PATH_SUFFIXES nifti)
find_library(NiftiIO_IO_LIBRARY nifti2)
find_library(NiftiIO_ZNZ_LIBRARY znz)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(NiftiIO
  REQUIRED_VARS NiftiIO_IO_LIBRARY NiftiIO_ZNZ_LIBRARY NiftiIO_INCLUDE_DIR)

if(NiftiIO_FOUND AND NOT TARGET NiftiIO::NiftiIO)
  add_library(NiftiIO::NiftiIO INTERFACE IMPORTED)
  target_include_directories(NiftiIO::NiftiIO INTERFACE ${NiftiIO_INCLUDE_DIR})
  target_link_libraries(NiftiIO::NiftiIO INTERFACE ${NiftiIO_IO_LIBRARY} ${NiftiIO_ZNZ_LIBRARY})
endif()
