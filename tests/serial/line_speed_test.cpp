// Only the kernel's terminal headers here: they clash with <termios.h>.
#include "serial/line_speed.hpp"

#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "serial/kernel_speed.hpp"

namespace vireo {

// Defined in this file because termios2 comes from the kernel header included above. The rate code
// is the CBAUD part of c_cflag; BOTHER there means that the number in c_ospeed counts. Gives
// nothing when the request fails, as on a descriptor that is no terminal.
std::optional<test::KernelSpeed> test::kernel_speed(int fd) {
  termios2 tio{};
  if (::ioctl(fd, TCGETS2, &tio) != 0) return std::nullopt;
  return KernelSpeed{tio.c_ospeed, tio.c_ispeed, (tio.c_cflag & CBAUD) == BOTHER};
}

namespace {

TEST(LineSpeed, FailsWithTheSystemErrorOnWhatIsNoTerminal) {
  const int fd = ::open("/dev/null", O_RDWR);
  ASSERT_GE(fd, 0);
  // One rate from the fixed list and one outside it, so both ways of setting a rate must report
  // the error.
  for (std::uint32_t baud : {9600u, 250000u}) {
    SCOPED_TRACE(baud);
    if (baud == 250000u && !test::kTermios2) continue;
    EXPECT_EQ(serial::set_line_speed(fd, baud), std::error_code(ENOTTY, std::system_category()));
  }
  ::close(fd);
}

// A rate keeps the fixed-list code whenever there is one: a reader of the
// classic termios (stty, old drivers) understands nothing else.
TEST(LineSpeed, CodesFixedRatesClassicallyAndOthersByNumber) {
  // O_NOCTTY keeps the new terminal from becoming the test process's controlling terminal. The
  // slave can be opened only after unlockpt.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);

  // 115201 lies next to a listed rate and must not be rounded to it; 4294967295 is the largest
  // value the parameter holds.
  const struct {
    std::uint32_t baud;
    unsigned code;
  } cases[] = {{9600, B9600},       {115200, B115200}, {1500000, B1500000},
               {4000000, B4000000}, {250000, BOTHER},  {74880, BOTHER},
               {31250, BOTHER},     {115201, BOTHER},  {4294967295u, BOTHER}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baud);
    if (!test::kTermios2) {
      // Without termios2 the numeric rates cannot be read back, so this branch checks the listed
      // codes alone, through the classic request.
      if (c.code == BOTHER || c.baud > test::kHighestClassic) continue;
      ASSERT_FALSE(serial::set_line_speed(slave, c.baud));
      termios tio{};
      ASSERT_EQ(::ioctl(slave, TCGETS, &tio), 0);
      EXPECT_EQ(tio.c_cflag & CBAUD, c.code);
      EXPECT_EQ(tio.c_cflag & CIBAUD, 0u);
      continue;
    }
    ASSERT_FALSE(serial::set_line_speed(slave, c.baud));
    termios2 tio{};
    ASSERT_EQ(::ioctl(slave, TCGETS2, &tio), 0);
    EXPECT_EQ(tio.c_cflag & CBAUD, c.code);
    EXPECT_EQ(tio.c_cflag & CIBAUD, 0u);  // input follows output
    EXPECT_EQ(tio.c_ospeed, c.baud);
    EXPECT_EQ(tio.c_ispeed, c.baud);
  }
  ::close(slave);
  ::close(master);
}

}  // namespace
}  // namespace vireo
