#pragma once

#include <cstdint>
#include <optional>

namespace vireo::test {

// A terminal's rate as the kernel keeps it (termios2), which <termios.h>
// cannot show for rates outside the fixed list.
struct KernelSpeed {
  std::uint32_t out = 0;
  std::uint32_t in = 0;
  bool by_number = false;  // coded as BOTHER, not as a fixed-list code
};

std::optional<KernelSpeed> kernel_speed(int fd);

#ifdef VIREO_TESTS_EMULATED
// qemu-user does not translate the termios2 requests, and translates the
// classic rate codes only up to 230400 (921600 and up read back as 0): there
// only those can be checked. A real kernel takes them all.
constexpr bool kTermios2 = false;
constexpr std::uint32_t kHighestClassic = 230400;
#else
constexpr bool kTermios2 = true;
constexpr std::uint32_t kHighestClassic = 4000000;
#endif

}  // namespace vireo::test
