/*
 * Runs the command console against real descriptors and checks what reaches its channels, what it
 * logs and how it ends. An input object supplies the text, a set of queues hands its senders to
 * the console and keeps the receivers, and the fixture's io_context drives the coroutine while a
 * log capture records the messages. Most tests run the console to its end and then drain the
 * receivers. The back-pressure and cancellation tests spawn it beside the test coroutine instead,
 * so that they can look at it while it is suspended.
 */
#include "cmd/console.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>

#include <fmt/format.h>
#include <stdexcept>

#include "support/co_expect.hpp"
#include "support/run.hpp"

namespace vireo {
namespace {

using namespace std::chrono_literals;

// A descriptor to read commands from, of one of the kinds standard input
// can be; the writing end of a pipe or socket can stay open.
class Input {
 public:
  enum class Kind { Pipe, File, DevNull, Socket };

  // The text is written before any console reads it, so for a pipe or socket it has to fit the
  // kernel's buffer or the write would block. Without keep_writer the writing end is then closed,
  // and the reader meets end of input right after the text. A DevNull input ignores the text.
  Input(Kind kind, const std::string& text, bool keep_writer = false) {
    if (kind == Kind::DevNull) {
      read_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    } else if (kind == Kind::File) {
      // mkstemp overwrites the X characters in place, so the template must be a writable array.
      // Unlinking at once leaves the file reachable through the descriptor alone, and nothing
      // stays behind in /tmp.
      char path[] = "/tmp/vireo-console-XXXXXX";
      read_ = ::mkstemp(path);
      ::unlink(path);
      // Writing moves the offset to the end of the file, so it is set back to 0 for the reader to
      // find the text.
      write_all(read_, text);
      ::lseek(read_, 0, SEEK_SET);
    } else {
      int fds[2];
      const int rc = kind == Kind::Pipe ? ::pipe2(fds, O_CLOEXEC)
                                        : ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
      if (rc != 0) throw std::runtime_error("pipe failed");
      read_ = fds[0];
      write_ = fds[1];
      write_all(write_, text);
      if (!keep_writer) close_writer();
    }
    if (read_ < 0) throw std::runtime_error("no input descriptor");
  }
  // fd() only lends the descriptor, so the input has to outlive the console that reads from it.
  ~Input() {
    close_writer();
    ::close(read_);
  }
  // A copy would close the same descriptors a second time.
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  int fd() const { return read_; }
  void write(const std::string& text) const { write_all(write_, text); }
  // Resetting to -1 makes a repeated call harmless, which the destructor relies on after an
  // earlier close.
  void close_writer() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
  }

 private:
  // write may take only part of the text, so the loop drops what was accepted and offers the rest.
  // A result of zero throws as well, which rules out an endless loop.
  static void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(fd, text.data(), text.size());
      if (n <= 0) throw std::runtime_error("write failed");
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  int read_ = -1;
  int write_ = -1;
};

// Both ends of the three channels. A disabled serial or tcp channel has no sender at all, which is
// how the console is told that it is off.
struct Queues {
  explicit Queues(const Executor& ex, bool serial = true, bool tcp = true,
                  std::size_t capacity = 10) {
    std::tie(rpc_tx, rpc_rx) = make_channel<std::string>(ex, capacity);
    if (serial) {
      auto [tx, rx] = make_channel<std::string>(ex, capacity);
      serial_tx = std::move(tx);
      serial_rx = std::move(rx);
    }
    if (tcp) {
      auto [tx, rx] = make_channel<std::string>(ex, capacity);
      tcp_tx = std::move(tx);
      tcp_rx = std::move(rx);
    }
  }

  // Hands the sending sides over, as the supervisor does.
  Task<Status> console(int fd) {
    // This leaves the senders moved from, so one Queues serves one console, and a test that wants
    // to fill a queue must do so before calling it.
    return run_console_on(fd, std::move(rpc_tx), std::move(serial_tx), std::move(tcp_tx));
  }

  // Takes what is queued at this moment and does not wait for more, so it gives the full result
  // only once the console has ended.
  static std::vector<std::string> drain(Receiver<std::string>& rx) {
    std::vector<std::string> out;
    while (auto m = rx.try_receive())
      out.push_back(std::move(*m));
    return out;
  }

  Sender<std::string> rpc_tx;
  std::optional<Sender<std::string>> serial_tx, tcp_tx;
  Receiver<std::string> rpc_rx, serial_rx, tcp_rx;
};

// A console spawned with a cancellation slot, as the supervisor runs it.
struct SpawnedConsole {
  // The outcome lives in shared state because the completion handler can run after this object is
  // gone; the handler's own copy of the pointer keeps it alive.
  SpawnedConsole(const Executor& ex, Task<Status> task) {
    auto st = state;
    // The status is stored even when the coroutine threw, so done() turns true either way and
    // threw tells the two apart.
    auto done = [st](std::exception_ptr e, Status s) {
      st->threw = e != nullptr;
      st->status.emplace(std::move(s));
    };
    // Binding the slot lets a later emit on the signal reach the coroutine while it is suspended.
    asio::co_spawn(ex, std::move(task), asio::bind_cancellation_slot(state->signal.slot(), done));
  }
  bool done() const { return state->status.has_value(); }

  struct State {
    asio::cancellation_signal signal;
    std::optional<Status> status;
    bool threw = false;
  };
  std::shared_ptr<State> state = std::make_shared<State>();
};

// Polls because the console shares the io_context: the sleep between checks is what lets it run.
// The predicate is called at least once and may have side effects. False means that the limit
// passed.
Task<bool> eventually(std::function<bool()> pred, std::chrono::milliseconds limit = 3000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await sleep_for(2ms);
  }
  co_return true;
}

class ConsoleTest : public ::testing::Test {
 protected:
  // Messages logged at one level, in order.
  std::vector<std::string> at_level(const std::string& level) const {
    std::vector<std::string> out;
    for (const auto& line : logs.lines()) {
      // The message starts two characters after the bracket. The level is padded to five, so INFO
      // is matched as " INFO  vireo::cmd]" with two spaces, and lines of other loggers drop out.
      const auto close = line.find("] ");
      if (close == std::string::npos) continue;
      if (line.find(fmt::format(" {:<5} vireo::cmd]", level)) != std::string::npos) {
        out.push_back(line.substr(close + 2));
      }
    }
    return out;
  }

  Status run_on(Queues& q, int fd) { return test::run(io, q.console(fd), 10s); }

  // Declared before io and so destroyed after it: the capture is still there while leftover tasks
  // are torn down.
  test::LogCapture logs{log::Level::Debug};
  asio::io_context io;  // last: torn down first, with any task still on it
};

// The order counts: the start-up test erases elements 2 and 3, the tcp and serial lines, to get
// the text for disabled channels.
const std::vector<std::string> kUsageAll = {
    "🎮 Interactive mode enabled. Enter commands:",
    "  - 🟢 rpc <json-rpc-request> → Simulate JSON-RPC message coming from MQTT broker.",
    "  - 🔵 tcp <message>          → Inject TCP message as if received from network.",
    "  - 🟠 serial <message>       → Inject serial message as if received from device.",
    "  - ⏹️ exit                   → Quit the application.",
    " ℹ️  Multi-line input: Use `\\` at the end of a line to continue.",
};

TEST_F(ConsoleTest, StartUpLinesNameOnlyEnabledCommands) {
  for (const bool enabled : {true, false}) {
    logs.clear();
    Queues q(io.get_executor(), enabled, enabled);
    // End of input comes at once, so the console prints its start-up lines and returns.
    Input in(Input::Kind::DevNull, "");
    EXPECT_TRUE(run_on(q, in.fd()).ok());
    auto expected = kUsageAll;
    if (!enabled) expected.erase(expected.begin() + 2, expected.begin() + 4);
    EXPECT_EQ(at_level("INFO"), expected);
    EXPECT_TRUE(at_level("WARN").empty());
  }
}

TEST_F(ConsoleTest, InputTable) {
  struct Case {
    std::string input;
    bool serial, tcp;
    std::vector<std::string> rpc, serial_sent, tcp_sent, warnings;
  };
  // The four lists are the rpc, serial and tcp payloads and the warnings, each in order of
  // arrival. A warning quotes the command after trimming and joining. The row with the byte FF
  // expects an ok status and no warning, with "a" delivered and "b" not.
  const std::vector<Case> cases = {
      {"rpc {\"id\":1}\n", true, true, {"{\"id\":1}"}, {}, {}, {}},
      {"   rpc {\"a\": 1}  \t\r\n", true, true, {"{\"a\": 1}"}, {}, {}, {}},
      {"tcp hello world\nserial ping\n", true, true, {}, {"ping"}, {"hello world"}, {}},
      {"rpc\n", true, true, {}, {}, {}, {"⚠️ Unknown or disabled command: `rpc`"}},
      {"tcp hello\nserial x\n",
       false,
       false,
       {},
       {},
       {},
       {"⚠️ Unknown or disabled command: `tcp hello`",
        "⚠️ Unknown or disabled command: `serial x`"}},
      {"EXIT\nquit\n",
       true,
       true,
       {},
       {},
       {},
       {"⚠️ Unknown or disabled command: `EXIT`",
        "⚠️ Unknown or disabled command: `quit`"}},
      {"rpc {\\\n\"a\":1}\n", true, true, {"{ \"a\":1}"}, {}, {}, {}},
      {"rpc [1,\\\n\n   \n2]\n", true, true, {"[1, 2]"}, {}, {}, {}},
      // A continued command still pending at the end is dropped.
      {"rpc {\\\n", true, true, {}, {}, {}, {}},
      {"tcp a\nrpc {\\", true, true, {}, {}, {"a"}, {}},
      // The last line needs no line feed.
      {"serial last", true, true, {}, {"last"}, {}, {}},
      // A line that is not UTF-8 ends the console.
      {"rpc a\n\xFF\nrpc b\n", true, true, {"a"}, {}, {}, {}},
      // Unicode white space goes at both ends only.
      {"\xE3\x80\x80tcp \xC2\xA0"
       "caf\xC3\xA9\xE2\x80\x83\r\n",
       true,
       true,
       {},
       {},
       {"\xC2\xA0"
        "caf\xC3\xA9"},
       {}},
  };
  for (const auto& c : cases) {
    logs.clear();
    Queues q(io.get_executor(), c.serial, c.tcp);
    // The writer is already closed here, so each row ends at end of input at the latest.
    Input in(Input::Kind::Pipe, c.input);
    EXPECT_TRUE(run_on(q, in.fd()).ok());
    const auto what = testing::PrintToString(c.input);
    EXPECT_EQ(Queues::drain(q.rpc_rx), c.rpc) << what;
    // A disabled channel was never made and its receiver is only default constructed, so it is not
    // drained.
    if (c.serial) {
      EXPECT_EQ(Queues::drain(q.serial_rx), c.serial_sent) << what;
    }
    if (c.tcp) {
      EXPECT_EQ(Queues::drain(q.tcp_rx), c.tcp_sent) << what;
    }
    EXPECT_EQ(at_level("WARN"), c.warnings) << what;
  }
}

TEST_F(ConsoleTest, LogsEachInjectionBeforeSending) {
  Queues q(io.get_executor());
  Input in(Input::Kind::Pipe, "rpc {}\ntcp t\nserial s\n");
  EXPECT_TRUE(run_on(q, in.fd()).ok());
  const auto info = at_level("INFO");
  // The usage lines are logged at the same level, so only the last three messages are compared.
  const std::vector<std::string> tail(info.end() - 3, info.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"📡 Injecting simulated RPC over MQTT: {}",
                                            "🌐 Injecting TCP message: t",
                                            "🔌 Injecting Serial message: s"}));
}

TEST_F(ConsoleTest, EveryKindOfStandardInputWorks) {
  // On Linux epoll takes pipes and sockets but refuses regular files and /dev/null, so a reader
  // built on readiness alone would fail for two of these kinds.
  for (const auto kind :
       {Input::Kind::Pipe, Input::Kind::File, Input::Kind::Socket, Input::Kind::DevNull}) {
    Queues q(io.get_executor());
    Input in(kind, "rpc 1\n\nserial 2\ntcp 3");
    EXPECT_TRUE(run_on(q, in.fd()).ok());
    const bool empty = kind == Input::Kind::DevNull;
    EXPECT_EQ(Queues::drain(q.rpc_rx),
              empty ? std::vector<std::string>{} : std::vector<std::string>{"1"});
    EXPECT_EQ(Queues::drain(q.serial_rx),
              empty ? std::vector<std::string>{} : std::vector<std::string>{"2"});
    EXPECT_EQ(Queues::drain(q.tcp_rx),
              empty ? std::vector<std::string>{} : std::vector<std::string>{"3"});
  }
}

TEST_F(ConsoleTest, SendToAGoneReceiverWarnsAndGoesOn) {
  struct Case {
    std::string command;
    std::string warning;
  };
  for (const auto& c : std::vector<Case>{
           {"rpc a", "⚠️ Failed to send MQTT message: channel closed"},
           {"tcp a", "⚠️ Failed to send TCP message: channel closed"},
           {"serial a", "⚠️ Failed to send Serial message: channel closed"},
       }) {
    logs.clear();
    Queues q(io.get_executor());
    const bool rpc = c.command.starts_with("rpc");
    // Closing the receiver makes the send fail with "channel closed". The second command goes to a
    // channel left open: tcp when rpc is closed, rpc otherwise.
    if (rpc) q.rpc_rx.close();
    if (c.command.starts_with("tcp")) q.tcp_rx.close();
    if (c.command.starts_with("serial")) q.serial_rx.close();
    // A second command shows that the console carries on.
    Input in(Input::Kind::Pipe, c.command + "\n" + (rpc ? "tcp next" : "rpc next") + "\n");
    EXPECT_TRUE(run_on(q, in.fd()).ok());
    EXPECT_EQ(at_level("WARN"), std::vector<std::string>{c.warning});
    EXPECT_EQ(Queues::drain(rpc ? q.tcp_rx : q.rpc_rx), std::vector<std::string>{"next"});
  }
}

TEST_F(ConsoleTest, FullQueueHoldsTheConsoleUntilThereIsRoom) {
  // The closure is a temporary that lives until test::run returns, so the captures stay valid for
  // the whole coroutine. Spawning it and moving on would leave them dangling.
  test::run(io, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // Capacity 2, filled by the two old messages before the senders move into the console, so its
    // first send has to wait.
    Queues q(ex, true, true, 2);
    for (const char* m : {"old1", "old2"})
      CO_EXPECT_TRUE(!co_await q.rpc_tx.send(m));
    Input in(Input::Kind::Pipe, "rpc a\nrpc b\ntcp c\n");
    SpawnedConsole console(ex, q.console(in.fd()));

    // This line shows up while the queue is still full, which proves that it is logged before the
    // send completes.
    auto injected_a = [this]() { return logs.contains("Injecting simulated RPC over MQTT: a"); };
    CO_EXPECT_TRUE(co_await eventually(injected_a));
    co_await sleep_for(50ms);
    // Waiting to send "a": nothing further was read.
    EXPECT_FALSE(logs.contains("over MQTT: b"));
    EXPECT_FALSE(console.done());
    // Still only the two old messages: the waiting "a" is not counted as queued.
    EXPECT_EQ(q.rpc_rx.channel().size(), 2u);

    std::vector<std::string> got;
    // Each poll makes room, which lets the console go on. Draining before asking done() matters:
    // nothing runs between the two, so once done() is true no message can be left behind.
    auto take_all = [&]() {
      while (auto m = q.rpc_rx.try_receive())
        got.push_back(*m);
      return console.done();
    };
    CO_EXPECT_TRUE(co_await eventually(take_all));
    EXPECT_EQ(got, (std::vector<std::string>{"old1", "old2", "a", "b"}));
    EXPECT_EQ(Queues::drain(q.tcp_rx), std::vector<std::string>{"c"});
  }());
}

TEST_F(ConsoleTest, CancellationEndsAPendingReadOrSend) {
  // The first round cancels a console waiting for input, the second one waiting for room in a
  // queue of one that already holds "filler".
  for (const bool full : {false, true}) {
    test::run(io, [&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      Queues q(ex, true, true, 1);
      if (full) {
        CO_EXPECT_TRUE(!co_await q.rpc_tx.send("filler"));
      }
      // The writer stays open: without cancellation the console would wait.
      Input in(Input::Kind::Pipe, full ? "rpc waits\n" : "", true);
      SpawnedConsole console(ex, q.console(in.fd()));
      co_await sleep_for(50ms);
      EXPECT_FALSE(console.done());
      console.state->signal.emit(asio::cancellation_type::terminal);
      auto ended = [&console]() { return console.done(); };
      CO_EXPECT_TRUE(co_await eventually(ended, 1000ms));
      // The status is empty until the handler has run, so done() is tested before it is
      // dereferenced.
      EXPECT_TRUE(console.done() && console.state->status->ok());
      EXPECT_FALSE(console.state->threw);
      // In the full round only "filler" remains: a cancelled send leaves nothing in the queue.
      EXPECT_EQ(q.rpc_rx.channel().size(), full ? 1u : 0u);
    }());
  }
}

// "exit" ends the console with a request for status 0, read from an input
// that stays open, without injecting what follows; the task set ends the
// process on it.
TEST_F(ConsoleTest, ExitAsksToEndTheProcessWithStatusZero) {
  struct Case {
    std::string input;
    bool exits;
  };
  for (const auto& c : std::vector<Case>{
           {"exit\n", true},
           {"exit now\nrpc later\n", true},
           {"  exits\n", true},
           {"rpc {\\\nexit\n", false},  // part of a continued command
           {"EXIT\nquit\n", false},     // unknown: the console ends with its input
       }) {
    logs.clear();
    Queues q(io.get_executor(), false, false);
    // The writer stays open where the console must end by itself.
    Input in(Input::Kind::Pipe, c.input, c.exits);
    const Status st = run_on(q, in.fd());
    const std::string what = testing::PrintToString(c.input);
    if (c.exits) {
      // The exit request travels as an error, so a deliberate exit is not ok; error() is read only
      // after this has been asserted.
      ASSERT_FALSE(st.ok()) << what;
      EXPECT_EQ(st.error(), AgentError::exit_request(0)) << what;
    } else {
      EXPECT_TRUE(st.ok()) << what;
    }
    EXPECT_EQ(logs.contains("🛑 Exiting..."), c.exits) << what;
    for (const auto& sent : Queues::drain(q.rpc_rx))
      EXPECT_EQ(sent.find("later"), std::string::npos) << what;
  }
}

}  // namespace
}  // namespace vireo
