#include "serial/line_speed.hpp"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace vireo::serial {

namespace {

struct FixedRate {
  std::uint32_t baud;
  unsigned code;
};

// The rates that have a code of their own; only these work without BOTHER
// on drivers and readers that predate it.
constexpr FixedRate kFixed[] = {
    {0, B0},
    {50, B50},
    {75, B75},
    {110, B110},
    {134, B134},
    {150, B150},
    {200, B200},
    {300, B300},
    {600, B600},
    {1200, B1200},
    {1800, B1800},
    {2400, B2400},
    {4800, B4800},
    {9600, B9600},
    {19200, B19200},
    {38400, B38400},
    {57600, B57600},
    {115200, B115200},
    {230400, B230400},
    {460800, B460800},
    {500000, B500000},
    {576000, B576000},
    {921600, B921600},
    {1000000, B1000000},
    {1152000, B1152000},
    {1500000, B1500000},
    {2000000, B2000000},
    {2500000, B2500000},
    {3000000, B3000000},
    {3500000, B3500000},
    {4000000, B4000000},
};

unsigned speed_code(std::uint32_t baud) {
  for (const auto& f : kFixed) {
    if (f.baud == baud) return f.code;
  }
  return BOTHER;
}

std::error_code last_error() {
  return {errno, std::system_category()};
}

}  // namespace

std::error_code set_line_speed(int fd, std::uint32_t baud) {
  const unsigned code = speed_code(baud);
  if (code != BOTHER) {
    // The classic request: every driver and emulator knows it.
    termios tio{};
    if (::ioctl(fd, TCGETS, &tio) != 0) return last_error();
    // An input code of zero makes the input rate follow the output rate.
    tio.c_cflag &= ~(CBAUD | CIBAUD);
    tio.c_cflag |= code;
    if (::ioctl(fd, TCSETS, &tio) != 0) return last_error();
    return {};
  }
  termios2 tio{};
  if (::ioctl(fd, TCGETS2, &tio) != 0) return last_error();
  tio.c_cflag &= ~(CBAUD | CIBAUD);
  tio.c_cflag |= BOTHER;
  tio.c_ispeed = baud;
  tio.c_ospeed = baud;
  if (::ioctl(fd, TCSETS2, &tio) != 0) return last_error();
  return {};
}

}  // namespace vireo::serial
