#include "serial/serial_port.hpp"

#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <optional>
#include <stdexcept>

#include "serial/kernel_speed.hpp"

namespace vireo {
namespace {

// The test keeps the pair open; the port under test opens the slave by path.
class PtyPair {
 public:
  PtyPair() {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
      throw std::runtime_error("openpty failed");
    }
    path_ = ::ttyname(slave_);
  }
  ~PtyPair() {
    ::close(slave_);
    ::close(master_);
  }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::string& path() const { return path_; }
  int slave() const { return slave_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

// Rates outside the fixed list (microcontroller favourites) open like the
// classic ones, with the same line settings.
TEST(SerialPort, OpensAtAnyRateTheDriverTakes) {
  const struct {
    std::uint32_t baud;
    std::optional<speed_t> classic;  // what <termios.h> shows, when it can
  } cases[] = {
      {250000, {}},  {74880, {}},     {31250, {}},       {1500000, B1500000}, {4800, B4800},
      {9600, B9600}, {57600, B57600}, {115200, B115200}, {230400, B230400},   {921600, B921600},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baud);
    if ((!c.classic && !test::kTermios2) || c.baud > test::kHighestClassic) continue;
    PtyPair pty;
    auto port = serial::open_serial_port(io.get_executor(), pty.path(), c.baud);
    ASSERT_TRUE(port.ok()) << port.error().message();

    if (test::kTermios2) {
      const auto speed = test::kernel_speed(pty.slave());
      ASSERT_TRUE(speed);
      EXPECT_EQ(speed->out, c.baud);
      EXPECT_EQ(speed->in, c.baud);
      EXPECT_EQ(speed->by_number, !c.classic);
    }
    termios tio{};
    ASSERT_EQ(::tcgetattr(pty.slave(), &tio), 0);
    if (c.classic) {
      EXPECT_EQ(::cfgetospeed(&tio), *c.classic);
      EXPECT_EQ(::cfgetispeed(&tio), *c.classic);
    }
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(tio.c_iflag & (IXON | ICRNL), 0u);
  }
}

// A pty refuses no rate, so a refused configuration is shown on a device
// that is no terminal.
TEST(SerialPort, AFailedOpenCarriesTheSystemText) {
  asio::io_context io;
  auto port = serial::open_serial_port(io.get_executor(), "/dev/null", 250000);
  ASSERT_FALSE(port.ok());
  EXPECT_EQ(port.error(),
            AgentError::io("Failed to open port: Inappropriate ioctl for device (os error 25)"));
}

}  // namespace
}  // namespace vireo
