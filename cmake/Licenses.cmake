find_package(Python3 REQUIRED COMPONENTS Interpreter)
# Debian's name of the target architecture, to read the target's packages.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  set(VIREO_DEB_ARCH arm64)
else()
  set(VIREO_DEB_ARCH amd64)
endif()
set(VIREO_LICENSES_CPP ${CMAKE_BINARY_DIR}/generated/licenses.cpp)
add_custom_command(
  OUTPUT ${VIREO_LICENSES_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/gen_licenses.py ${VIREO_LICENSES_CPP}
          ${VIREO_DEB_ARCH}
  DEPENDS ${CMAKE_SOURCE_DIR}/scripts/gen_licenses.py
  COMMENT "Generating the licence listing")
add_library(vireo_licenses STATIC ${VIREO_LICENSES_CPP})
