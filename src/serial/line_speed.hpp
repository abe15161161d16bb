#pragma once

// Kept apart from serial_port.cpp: the kernel's termios2 (<asm/termbits.h>)
// cannot share a translation unit with <termios.h>.

#include <cstdint>
#include <system_error>

namespace vireo::serial {

// Sets the input and output rate of the terminal at fd to this many bits per
// second. A rate of the kernel's fixed list keeps its classic code, so that
// <termios.h> readers still see it; any other rate is asked for by number
// (BOTHER). The error is the system's when the driver refuses.
std::error_code set_line_speed(int fd, std::uint32_t baud);

}  // namespace vireo::serial
