# The shipped binary: sections nothing references are dropped at the link,
# and the agent is optimised across translation units. The libraries are
# built as fat LTO objects, so the test programs link their ordinary code
# without paying for a whole-program optimisation each.
option(VIREO_LTO "Link the agent with link-time optimisation (g++ Release)" ON)

set(VIREO_AGENT_LINK_OPTIONS "")
set(VIREO_PLAIN_LINK_OPTIONS "")
set(VIREO_SIZE_BUILD OFF)
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU"
   AND NOT VIREO_SANITIZE AND NOT VIREO_TSAN AND NOT VIREO_FUZZ)
  set(VIREO_SIZE_BUILD ON)
  add_compile_options(-ffunction-sections -fdata-sections)
  add_link_options(-Wl,--gc-sections)
  if(VIREO_LTO)
    add_compile_options(-flto=auto -ffat-lto-objects)
    # Test programs: without it g++ still optimises each across its objects
    # (it must not reach the agent's link: -fno-lto wins over -flto there).
    set(VIREO_PLAIN_LINK_OPTIONS -fno-lto)
    # The one-definition checks misread g++ 12's coroutine frame types, and
    # the kernel's termios (serial line speeds) beside the C library's.
    set(VIREO_AGENT_LINK_OPTIONS -flto=auto -Wno-odr -Wno-lto-type-mismatch)
  endif()
endif()
