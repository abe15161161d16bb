#include "serial/serial_port.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/serial_port_base.hpp>

#include "base/error.hpp"
#include "serial/line_speed.hpp"

namespace vireo::serial {

namespace {

std::error_code last_error() {
  return std::error_code(errno, std::system_category());
}

std::error_code configure(int fd, std::uint32_t baud) {
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return last_error();
  ::cfmakeraw(&tio);
  // Reads return as soon as one byte is there.
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  tio.c_cflag |= CREAD | CLOCAL;
  using base = asio::serial_port_base;
  error_code ec;
  base::character_size(8).store(tio, ec);
  if (!ec) base::parity(base::parity::none).store(tio, ec);
  if (!ec) base::stop_bits(base::stop_bits::one).store(tio, ec);
  if (!ec) base::flow_control(base::flow_control::none).store(tio, ec);
  if (ec) return std::error_code(ec);
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return last_error();
  // Last, and not through asio's baud_rate option: that one knows only the
  // fixed list, and microcontrollers like 250000 or 74880.
  return set_line_speed(fd, baud);
}

}  // namespace

Result<asio::posix::stream_descriptor> open_serial_port(const Executor& ex, const std::string& path,
                                                        std::uint32_t baud) {
  // Non-blocking from the start: an open must not wait for a carrier.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return AgentError::io("Failed to open port: " + os_error_text(last_error()));
  asio::posix::stream_descriptor port(ex, fd);
  const std::error_code ec = configure(fd, baud);
  if (ec) return AgentError::io("Failed to open port: " + os_error_text(ec));
  return port;
}

bool clear_exclusive(asio::posix::stream_descriptor& port) {
  return ::ioctl(port.native_handle(), TIOCNXCL) == 0;
}

}  // namespace vireo::serial
