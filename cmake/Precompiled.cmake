# Precompiled headers: the agent's libraries share one, the test programs
# another (the agent's set plus GoogleTest). Compiler caches reuse them when
# told to overlook the PCH's own time stamps (scripts/test.sh sets this).
# Off for g++: its 190 MB image, loaded for every file, cost more than it
# saved (README: Build times).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(vireo_pch_default ON)
else()
  set(vireo_pch_default OFF)
endif()
option(VIREO_PCH "Precompile the headers every file parses" ${vireo_pch_default})

if(VIREO_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Without it a rebuilt PCH differs in its stamp, and the cache misses.
  add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
endif()

# vireo_precompile(target [TESTS])
function(vireo_precompile target)
  if(NOT VIREO_PCH)
    return()
  endif()
  cmake_parse_arguments(P "TESTS" "" "" ${ARGN})
  if(P_TESTS)
    set(owner vireo_test_support)
    set(header ${CMAKE_SOURCE_DIR}/cmake/precompiled_tests.hpp)
  else()
    set(owner vireo_base)
    set(header ${CMAKE_SOURCE_DIR}/cmake/precompiled.hpp)
  endif()
  if(target STREQUAL owner)
    target_precompile_headers(${target} PRIVATE ${header})
  else()
    target_precompile_headers(${target} REUSE_FROM ${owner})
  endif()
endfunction()
