/*
 * Plays scripted events into a Session and compares what it asks for, step by step, with expected
 * lines. The table test hands each row to a driver loop that calls next(), records the answer, and
 * feeds the matching outcome back from the script. Times are passed in as seconds on a made-up
 * clock, so no real waiting happens. Two further tests call the session directly, to send events
 * while no connection is open and to check log levels. The last one covers only the arithmetic
 * that turns a limit into a deadline.
 */
#include "source/session.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <limits>

#include "source/scripted_framing.hpp"
#include "support/run.hpp"

namespace vireo::source {
namespace {

using namespace std::chrono_literals;
using S = SourceState;

// What happens, in the order the session meets it. Open and publish
// outcomes are taken when the session asks for them (a publish succeeds
// unless the next step says otherwise); the rest while it reads.
struct Step {
  // Opened and OpenFailed answer an Open, PublishFails and TooLarge answer a Publish, and the
  // others are fed in during a Read. A step in the wrong place is not skipped, so a script has to
  // follow the order in which the session asks.
  enum Kind { Opened, OpenFailed, Bytes, Eof, ReadError, Inject, Tick, PublishFails, TooLarge };
  Kind kind;
  std::string text;
  std::int64_t at = 0;  // seconds on the virtual clock
  std::optional<S> shows;
};

Step opened(std::int64_t at = 0) {
  return {Step::Opened, {}, at, std::nullopt};
}
// With nullopt for shows, the table expects no "show" line between the warning and the pause.
Step open_failed(std::string why, std::optional<S> shows) {
  return {Step::OpenFailed, std::move(why), 0, shows};
}
Step bytes(std::string b, std::int64_t at = 0) {
  return {Step::Bytes, std::move(b), at, std::nullopt};
}
Step eof() {
  return {Step::Eof, {}, 0, std::nullopt};
}
Step read_error(std::string why) {
  return {Step::ReadError, std::move(why), 0, std::nullopt};
}
Step inject(std::string text, std::int64_t at = 0) {
  return {Step::Inject, std::move(text), at, std::nullopt};
}
Step tick(std::int64_t at) {
  return {Step::Tick, {}, at, std::nullopt};
}
// Has to come right after the step whose payloads cause the publish, because only the front of the
// script is looked at then.
Step publish_fails(std::string why) {
  return {Step::PublishFails, std::move(why), 0, std::nullopt};
}
Step too_large(std::string why) {
  return {Step::TooLarge, std::move(why), 0, std::nullopt};
}

const char* name(S s) {
  switch (s) {
    case S::Opening:
      return "Opening";
    case S::Receiving:
      return "Receiving";
    case S::Lost:
      return "Lost";
    case S::Unreachable:
      return "Unreachable";
    case S::ReadTrouble:
      return "ReadTrouble";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new state lacks a case.
  return "?";
}

// An arbitrary origin away from the clock's zero; transcripts subtract it, so they show plain
// seconds.
const TimePoint kStart = TimePoint{} + 1000h;

TimePoint at(std::int64_t s) {
  return kStart + std::chrono::seconds(s);
}

// Runs the session through the script and writes down what it asks for,
// with its warnings and errors where they were logged. Ends where the
// script runs out (or the session ends).
std::vector<std::string> transcript(Timing timing, std::deque<Step> script) {
  // Warn keeps the debug line of each payload and the info line of each injection out of the
  // transcript.
  test::LogCapture logs(log::Level::Warn);
  scripted::Semicolons framing;
  Session session(scripted::kEndings, framing, timing);
  std::vector<std::string> out;
  std::size_t logged = 0;
  // Callers check that the script is not empty first, since front() on an empty deque is
  // undefined.
  auto pop = [&script]() {
    Step s = std::move(script.front());
    script.pop_front();
    return s;
  };
  // Bounds the loop, so a session that keeps asking without using up the script fails the test
  // rather than hanging it.
  for (int guard = 0; guard < 200; ++guard) {
    const Session::Do what = session.next();
    const auto lines = logs.lines();
    // Logs are drained after next() but before its answer is written, so a warning raised by the
    // previous event or by next() itself comes ahead of the step that follows, as in "warn:
    // closed" then "show Lost". The index outlives the loop, so each line is copied once.
    for (; logged < lines.size(); ++logged) {
      const auto& line = lines[logged];
      // Cuts the prefix up to the first "] ", which leaves "closed" of a line ending in
      // "vireo::test] closed".
      const std::string message = line.substr(line.find("] ") + 2);
      out.push_back((line.find(" WARN ") != std::string::npos ? "warn: " : "error: ") + message);
    }
    switch (what) {
      case Session::Do::Show:
        out.push_back(std::string("show ") + name(session.shown()));
        break;
      case Session::Do::Publish: {
        std::string batch;
        for (const auto& p : session.outbox())
          batch += (batch.empty() ? "" : "|") + p;
        out.push_back("publish " + batch);
        // The driver moves the batch out.
        auto taken = std::move(session.outbox());
        // Starts as a success with no dropped publications. A ClientError in its place means the
        // whole publish failed, while a list of them names single publications that were dropped.
        Result<std::vector<mqtt::ClientError>, mqtt::ClientError> result{
            std::vector<mqtt::ClientError>{}};
        // Only peeks: any other step stays in the script for the Open or Read that comes next.
        if (!script.empty() && script.front().kind == Step::PublishFails) {
          result = mqtt::ClientError{mqtt::ClientError::Kind::Closed, pop().text};
        } else if (!script.empty() && script.front().kind == Step::TooLarge) {
          result = std::vector<mqtt::ClientError>{{mqtt::ClientError::Kind::TooLarge, pop().text}};
        }
        session.on_published(result);
        break;
      }
      case Session::Do::Open: {
        // Checked before "open" is written, so a row whose script ends here has "show Opening" as
        // its last line.
        if (script.empty()) return out;
        out.push_back("open");
        Step s = pop();
        if (s.kind == Step::Opened) {
          session.on_opened(at(s.at));
        } else {
          // Any step other than Opened lands here, so a misplaced one would pass for a failed open
          // with its text as the reason.
          session.on_open_failed(Ending{s.text, s.shows});
        }
        break;
      }
      case Session::Do::Read: {
        // A script that ends while reading adds one last line with the deadline, which is how rows
        // check that the limit was restarted: a payload at 20 s with a limit of 60 gives "read
        // until 80s".
        if (script.empty()) {
          const TimePoint d = session.deadline();
          out.push_back(d == TimePoint::max() ? "read, no limit"
                                              : fmt::format("read until {}s", (d - kStart) / 1s));
          return out;
        }
        Step s = pop();
        switch (s.kind) {
          case Step::Bytes:
            session.on_bytes(s.text, at(s.at));
            break;
          case Step::Eof:
            session.on_end_of_stream();
            break;
          case Step::ReadError:
            session.on_read_failed(s.text);
            break;
          case Step::Inject:
            session.on_injected(s.text, at(s.at));
            break;
          case Step::Tick:
            session.on_tick(at(s.at));
            break;
          // An open or publish outcome came up during a read, so the row itself is out of order.
          default:
            ADD_FAILURE() << "step " << s.kind << " while reading";
            return out;
        }
        break;
      }
      case Session::Do::Pause:
        out.push_back(fmt::format("pause {}s", session.pause_s()));
        // Reported at once, without moving the clock; the next opened() step brings its own time.
        session.on_paused();
        break;
      case Session::Do::End:
        out.push_back("end: " + session.error().diagnostic());
        return out;
    }
  }
  ADD_FAILURE() << "the session never waits";
  return out;
}

using Lines = std::vector<std::string>;

struct Case {
  const char* what;
  Timing timing;
  std::deque<Step> script;
  Lines expected;
};

// The steps every connection starts with.
Lines opening(Lines rest) {
  Lines out{"show Opening", "open"};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// A read limit of 60 s and a pause of 5 s before opening again.
constexpr Timing kTiming{60, 5};
constexpr auto kNever = std::numeric_limits<std::uint64_t>::max();

// One row per way a wait can end, and what follows.
TEST(Session, EachWayAWaitEnds) {
  // In the first row "p1;p2;p" yields p1 and p2 and keeps "p" until "3;" completes p3. A tick
  // before the deadline adds no line: with a payload at 30 s the limit moves to 90, so the ticks
  // at 60 and 89 leave no trace and the one at 90 gives the warning.
  const std::vector<Case> cases = {
      {"bytes publish every whole payload together; a partial one waits",
       kTiming,
       {opened(), bytes("p1;p2;p", 10), bytes("3;", 20)},
       opening(
           {"show Receiving", "publish p1|p2", "show Receiving", "publish p3", "read until 80s"})},
      {"end of stream: the rest is published, then the ending",
       kTiming,
       {opened(), bytes("a;tail"), eof(), opened()},
       opening({"show Receiving", "publish a", "show Receiving", "publish tail", "warn: closed",
                "show Lost", "pause 5s", "show Opening", "open", "read until 60s"})},
      {"end of stream with nothing left",
       kTiming,
       {opened(), eof()},
       opening({"warn: closed", "show Lost", "pause 5s", "show Opening"})},
      {"end of stream with a rest that cannot be taken",
       kTiming,
       {opened(), bytes("!tail"), eof()},
       opening({"warn: bad: tail", "show Lost", "pause 5s", "show Opening"})},
      {"bytes that cannot be taken end it after the payloads before them",
       kTiming,
       {opened(), bytes("ok;!garbled;never;")},
       opening({"show Receiving", "publish ok", "warn: bad: garbled", "show Lost", "pause 5s",
                "show Opening"})},
      {"read failure",
       kTiming,
       {opened(), read_error("Connection reset by peer (os error 104)")},
       opening({"warn: read failed: Connection reset by peer (os error 104)", "show ReadTrouble",
                "pause 5s", "show Opening"})},
      {"the limit runs out when its time comes, not before",
       kTiming,
       {opened(), tick(59), tick(60)},
       opening({"warn: timed out", "show ReadTrouble", "pause 5s", "show Opening"})},
      {"each payload restarts the limit",
       kTiming,
       {opened(), bytes("a;", 30), tick(60), tick(89), tick(90)},
       opening({"show Receiving", "publish a", "warn: timed out", "show ReadTrouble", "pause 5s",
                "show Opening"})},
      {"bytes that make no payload do not",
       kTiming,
       {opened(), bytes("partial", 30), tick(60)},
       opening({"warn: timed out", "show ReadTrouble", "pause 5s", "show Opening"})},
      {"an injection is published as it is, shows nothing and restarts the limit",
       kTiming,
       {opened(), inject("!x;y", 50), tick(60)},
       opening({"publish !x;y", "read until 110s"})},
      {"a limit of 0 ends the wait at once",
       {0, 5},
       {opened(), tick(0)},
       opening({"warn: timed out", "show ReadTrouble", "pause 5s", "show Opening"})},
      // The driver reads what the device holds before it reports the tick.
      {"a limit of 0 still takes a payload that was there",
       {0, 5},
       {opened(), bytes("late;"), tick(0)},
       opening({"show Receiving", "publish late", "warn: timed out", "show ReadTrouble", "pause 5s",
                "show Opening"})},
      {"a limit too far for the clock is none",
       {kNever, 5},
       {opened(), tick(1'000'000)},
       opening({"read, no limit"})},
      {"a failed open shows what it says, pauses and opens again",
       kTiming,
       {open_failed("no peer", S::Unreachable), open_failed("no device", std::nullopt), opened()},
       opening({"warn: no peer", "show Unreachable", "pause 5s", "show Opening", "open",
                "warn: no device", "pause 5s", "show Opening", "open", "read until 60s"})},
      {"a failed publish ends the session; the ending that came with it is not logged",
       kTiming,
       {opened(), bytes("a;!bad;"), publish_fails("Failed to send mqtt requests to eventloop")},
       opening({"show Receiving", "publish a",
                "end: MqttError(\"Failed to send mqtt requests to eventloop\")"})},
      {"a failed publish of an injection ends it too",
       kTiming,
       {opened(), inject("hi"), publish_fails("gone")},
       opening({"publish hi", "end: MqttError(\"gone\")"})},
      {"a publication too large is dropped alone",
       kTiming,
       {opened(), bytes("big;small;"), too_large("too big"), bytes("next;")},
       opening({"show Receiving", "publish big|small", "error: Dropping a publication: too big",
                "show Receiving", "publish next", "read until 60s"})},
      {"what comes after the ending is not taken",
       kTiming,
       {opened(), read_error("gone"), opened(), bytes("fresh;", 10)},
       opening({"warn: read failed: gone", "show ReadTrouble", "pause 5s", "show Opening", "open",
                "show Receiving", "publish fresh", "read until 70s"})},
  };
  // Each script is copied into transcript(), which uses it up. EXPECT lets the remaining rows run
  // after a mismatch, and the row's text says which one failed.
  for (const auto& c : cases)
    EXPECT_EQ(transcript(c.timing, c.script), c.expected) << c.what;
}

// Events that reach the session while it does not read (a late
// completion) change nothing.
TEST(Session, EventsOutsideAConnectionAreIgnored) {
  scripted::Semicolons framing;
  Session session(scripted::kEndings, framing, kTiming);
  ASSERT_EQ(session.next(), Session::Do::Show);
  ASSERT_EQ(session.next(), Session::Do::Open);
  session.on_bytes("a;", at(0));
  session.on_injected("b", at(0));
  session.on_end_of_stream();
  session.on_read_failed("x");
  // 100 s would be past a 60 s limit counted from 0, but no connection is open to time out.
  session.on_tick(at(100));
  EXPECT_TRUE(session.outbox().empty());
  // Still Open, as neither on_opened nor on_open_failed has answered the first request.
  EXPECT_EQ(session.next(), Session::Do::Open);
  // Bytes of an earlier connection are dropped with it.
  session.on_opened(at(0));
  // Leaves "half" pending in the framing with no end mark, so that the next connection could pick
  // it up by mistake.
  session.on_bytes("half", at(0));
  session.on_read_failed("x");
  ASSERT_EQ(session.next(), Session::Do::Show);
  ASSERT_EQ(session.next(), Session::Do::Pause);
  session.on_paused();
  ASSERT_EQ(session.next(), Session::Do::Show);
  ASSERT_EQ(session.next(), Session::Do::Open);
  session.on_opened(at(10));
  session.on_bytes(";", at(10));
  // The lone ";" ends an empty payload, which take_all passes on. Had the earlier bytes survived,
  // this would be "half".
  EXPECT_EQ(session.outbox(), (Lines{""}));
}

TEST(Session, EachPayloadAndInjectionIsLoggedOnceAtItsLevel) {
  test::LogCapture logs(log::Level::Debug);
  scripted::Semicolons framing;
  Session session(scripted::kEndings, framing, kTiming);
  (void)session.next();
  (void)session.next();
  // The two next() calls before this bring the session to Open; events sent before on_opened would
  // be ignored.
  session.on_opened(at(0));
  session.on_bytes("one;two;", at(0));
  session.on_injected("three", at(0));
  // The outbox gathers across events until it is taken, with payloads and injections in order of
  // arrival.
  EXPECT_EQ(session.outbox(), (Lines{"one", "two", "three"}));
  const auto lines = logs.lines();
  // ASSERT, because the lines below index into the list.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with(" DEBUG vireo::test] one")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" DEBUG vireo::test] two")) << lines[1];
  // Two spaces follow INFO because the level is padded to the width of DEBUG.
  EXPECT_TRUE(lines[2].ends_with(" INFO  vireo::test] injected: three")) << lines[2];
}

// TimePoint::max() stands for no deadline. kNever seconds cannot be added to the clock without
// overflow, so the result has to stop there; the second check lands exactly on the maximum, and 0
// leaves the time unchanged.
TEST(Session, TimeTooFarForTheClockIsNever) {
  EXPECT_EQ(after(at(0), kNever), TimePoint::max());
  EXPECT_EQ(after(TimePoint::max() - 1s, 1), TimePoint::max());
  EXPECT_EQ(after(at(0), 0), at(0));
  EXPECT_EQ(after(at(0), 15), at(15));
}

}  // namespace
}  // namespace vireo::source
