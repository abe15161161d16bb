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

}  // namespace vireo::test
