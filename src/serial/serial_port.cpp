#include "serial/serial_port.hpp"

#include <sys/ioctl.h>
#include <termios.h>

#include "base/error.hpp"
#include "serial/line_speed.hpp"

namespace vireo::serial {

namespace {

error_code make_raw(asio::serial_port& port) {
  termios tio{};
  const int fd = port.native_handle();
  if (::tcgetattr(fd, &tio) != 0) return error_code(errno, boost::system::system_category());
  ::cfmakeraw(&tio);
  // Reads return as soon as one byte is there.
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  tio.c_cflag |= CREAD | CLOCAL;
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
    return error_code(errno, boost::system::system_category());
  }
  return {};
}

error_code configure(asio::serial_port& port, std::uint32_t baud) {
  using base = asio::serial_port_base;
  error_code ec = make_raw(port);
  if (!ec) port.set_option(base::character_size(8), ec);
  if (!ec) port.set_option(base::parity(base::parity::none), ec);
  if (!ec) port.set_option(base::stop_bits(base::stop_bits::one), ec);
  if (!ec) port.set_option(base::flow_control(base::flow_control::none), ec);
  if (ec) return ec;
  // Last, and not through asio's baud_rate option: that one knows only the
  // fixed list, and microcontrollers like 250000 or 74880.
  const std::error_code speed = set_line_speed(port.native_handle(), baud);
  if (speed) return error_code(speed.value(), boost::system::system_category());
  return {};
}

}  // namespace

Result<asio::serial_port> open_serial_port(const Executor& ex, const std::string& path,
                                           std::uint32_t baud) {
  asio::serial_port port(ex);
  error_code ec;
  port.open(path, ec);
  if (!ec) ec = configure(port, baud);
  if (ec) return AgentError::io("Failed to open port: " + os_error_text(std::error_code(ec)));
  return port;
}

bool clear_exclusive(asio::serial_port& port) {
  return ::ioctl(port.native_handle(), TIOCNXCL) == 0;
}

std::size_t bytes_available(asio::serial_port& port) {
  int n = 0;
  if (::ioctl(port.native_handle(), FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

}  // namespace vireo::serial
