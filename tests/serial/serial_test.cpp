// The key line and the PTT line: the rule of when each goes up and down, in
// virtual time, and the line thread's way of waiting for it; the port's
// opening and the guard's drop through a port of the test's own
// (serial_testing.h); the command line's verdict on the options.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "options/options.h"
#include "platform/serial/line_rule.h"
#include "platform/serial/line_wait.h"
#include "platform/serial/serial_internal.h"
#include "platform/serial/serial_testing.h"

namespace platform::serial {
namespace {

// Nanoseconds in a millisecond: the rule and the wait work in nanoseconds, and the cases are
// written in milliseconds.
constexpr std::int64_t kMs = 1'000'000;

// What the lines were at each time they changed, as the line thread would
// have set them, sleeping from one of the rule's times to the next.
struct Step {
  // Whole milliseconds, truncated from the nanosecond time at which the rule changed the lines.
  std::int64_t at_ms;
  bool key;
  bool ptt;
  // The defaulted comparison lets EXPECT_EQ compare whole vectors of steps.
  bool operator==(const Step&) const = default;
};

// Lets gtest print each step of a failed comparison in readable form.
std::ostream& operator<<(std::ostream& out, const Step& s) {
  return out << "{" << s.at_ms << " ms: key " << s.key << ", ptt " << s.ptt << "}";
}

// Walks the rule from its current state: it asks for the next due time, advances to it, and keeps
// a Step only when the lines differ from before. It stops at the first due time past until_ms, so
// a later call continues where this one left off.
std::vector<Step> LinesUntil(LineRule& rule, std::int64_t until_ms) {
  std::vector<Step> steps;
  // Starting from the rule's own lines means a first advance that changes nothing records nothing.
  Lines last = rule.lines;
  for (std::int64_t next = rule.NextNs(); next <= until_ms * kMs; next = rule.NextNs()) {
    rule.Advance(next);
    // Times are truncated to whole milliseconds, so a change at 970.9 ms would read 970.
    if (!(rule.lines == last)) steps.push_back({next / kMs, rule.lines.key, rule.lines.ptt});
    last = rule.lines;
  }
  return steps;
}

// The lead is 30 ms and the tail 50 ms, as the cases' on-before and off-after times show. The
// default limit of 300 s lies far past every test's times, so only a test that passes its own
// limit sees a cut.
LineRule Rule(bool keys, bool ptts, std::int64_t limit_ms = 300'000) {
  LineRule rule;
  rule.Configure(keys, ptts, 30 * kMs, 50 * kMs, limit_ms * kMs);
  return rule;
}

// A tone heard from start_ms to stop_ms, told 100 ms before it is heard.
void Tone(LineRule& rule, std::int64_t start_ms, std::int64_t stop_ms) {
  // The first two stamps are both the start; the third, 100 ms earlier, is when the tone is told.
  rule.ToneStarts(start_ms * kMs, start_ms * kMs, start_ms * kMs - 100 * kMs);
  rule.ToneStops(stop_ms * kMs);
}

TEST(LineRule, TheKeyFollowsTheHeardTonesAndPttEnclosesEachTransmission) {
  struct Case {
    const char* what;
    bool keys, ptts;
    std::vector<Step> expected;
  } cases[] = {
      {"key alone", true, false,
       {{1000, true, false}, {1120, false, false}, {1160, true, false}, {1200, false, false},
        {1500, true, false}, {1540, false, false}}},
      {"PTT alone: on 30 ms before, off 50 ms after each transmission", false, true,
       {{970, false, true}, {1250, false, false}, {1470, false, true}, {1590, false, false}}},
      {"both", true, true,
       {{970, false, true}, {1000, true, true}, {1120, false, true}, {1160, true, true},
        {1200, false, true}, {1250, false, false}, {1470, false, true}, {1500, true, true},
        {1540, false, true}, {1590, false, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LineRule rule = Rule(c.keys, c.ptts);
    // Each case gets the same schedule: two tones in the first transmission, a 300 ms gap, then
    // one tone in the second. Only the enabled lines differ between the cases.
    rule.TransmissionBegins();
    Tone(rule, 1000, 1120);
    Tone(rule, 1160, 1200);
    // The end is told at 1100, before the second tone stops at 1200, yet PTT drops only at 1200 +
    // 50 = 1250: the tail runs from the last heard tone, not from the end's stamp.
    rule.TransmissionEnds(1100 * kMs);
    rule.TransmissionBegins();
    Tone(rule, 1500, 1540);
    rule.TransmissionEnds(1450 * kMs);
    // 5000 lies past every change. PTT drops between the transmissions because the 300 ms pause
    // exceeds the 50 ms tail plus the 30 ms lead, so off at 1250 comes before on at 1470.
    EXPECT_EQ(LinesUntil(rule, 5000), c.expected);
  }
}

TEST(LineRule, PttStaysOnThroughAPauseShorterThanTailAndLead) {
  LineRule rule = Rule(false, true);
  rule.TransmissionBegins();
  Tone(rule, 1000, 1040);
  rule.TransmissionEnds(950 * kMs);
  rule.TransmissionBegins();
  Tone(rule, 1100, 1140);  // 60 ms later: the off would come after the next on
  rule.TransmissionEnds(1050 * kMs);
  // The two transmissions merge into one PTT span: on at 1000 − 30 = 970, off at 1140 + 50 = 1190.
  EXPECT_EQ(LinesUntil(rule, 5000), (std::vector<Step>{{970, false, true}, {1190, false, false}}));
}

TEST(LineRule, AToneThatSoundedNothingKeysNothing) {
  LineRule rule = Rule(true, true);
  rule.TransmissionBegins();
  // A tone that starts and stops at the same instant has no length.
  rule.ToneStarts(1000 * kMs, 1000 * kMs, 900 * kMs);
  rule.ToneStops(1000 * kMs);
  rule.TransmissionEnds(950 * kMs);
  // There are no steps at all: neither the key nor PTT is raised for it.
  EXPECT_EQ(LinesUntil(rule, 5000), std::vector<Step>{});
  // 31 ms is the 30 ms lead plus 1 ms, the same hold a fresh transmission gives at 0, as the next
  // test shows.
  EXPECT_EQ(rule.FirstToneHoldNs(0), 30 * kMs + 1 * kMs) << "the next tone asks for PTT anew";
}

TEST(LineRule, PttLeadHoldsTheFirstToneOnly) {
  LineRule rule = Rule(true, true);
  rule.TransmissionBegins();
  // The hold is what remains of the lead plus 1 ms: 30 + 1 − 10 = 21 ms at 10 ms. At 40 ms nothing
  // is left, so the hold is 0 rather than negative.
  EXPECT_EQ(rule.FirstToneHoldNs(10 * kMs), 21 * kMs);
  EXPECT_EQ(rule.FirstToneHoldNs(40 * kMs), 0);
  Tone(rule, 1000, 1040);
  EXPECT_EQ(rule.FirstToneHoldNs(0), 0) << "PTT asked for already";
  // Without a PTT line there is no lead to hold for.
  EXPECT_EQ(Rule(true, false).FirstToneHoldNs(0), 0) << "no PTT line";
}

TEST(LineRule, TheTimeOutDropsBothLinesForTheRestOfTheTransmission) {
  struct Case {
    const char* what;
    bool ptts;
    std::vector<Step> expected;
    std::int64_t silent_from_ms;  // while the carrier is down
  } cases[] = {
      // The key down without a break for the limit (1 s): up at 2000.
      {"key held", false, {{1000, true, false}, {2000, false, false}, {5000, true, false},
                           {5040, false, false}}, 2000},
      // PTT on for the limit: both off at 1970, silent from a tail before.
      {"PTT on", true, {{970, false, true}, {1000, true, true}, {1970, false, false},
                        {4970, false, true}, {5000, true, true}, {5040, false, true},
                        {5090, false, false}}, 1920},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // With a limit of 1000 ms, the carrier from 1000 to 3000 runs past it in both cases.
    LineRule rule = Rule(true, c.ptts, 1000);
    rule.TransmissionBegins();
    Tone(rule, 1000, 3000);  // a carrier
    Tone(rule, 3100, 3140);  // after the cut: keys nothing
    rule.TransmissionEnds(3000 * kMs);
    // The walk stops at 1500 so SilentFromNs can be read while the carrier is still down; the next
    // LinesUntil call resumes from the rule's state.
    std::vector<Step> steps = LinesUntil(rule, 1500);
    // In the key case, 1000 + 1000 limit = 2000. In the PTT case the PTT deadline is 970 + 1000 =
    // 1970, and silence starts one 50 ms tail before it, at 1920.
    EXPECT_EQ(rule.SilentFromNs(), c.silent_from_ms * kMs);
    for (const Step& s : LinesUntil(rule, 4000)) steps.push_back(s);
    // Once the cut has passed, the answer is 0, not the cut's time.
    EXPECT_EQ(rule.SilentFromNs(), 0) << "the rest of the transmission is silent";
    rule.TransmissionBegins();
    // A new transmission clears the cut, so nothing is due to go silent.
    EXPECT_EQ(rule.SilentFromNs(), LineRule::kNever);
    Tone(rule, 5000, 5040);
    rule.TransmissionEnds(4900 * kMs);
    // The second transmission keys normally; in the PTT case PTT is on at 4970 and off at 5040 +
    // 50 = 5090.
    for (const Step& s : LinesUntil(rule, 9000)) steps.push_back(s);
    EXPECT_EQ(steps, c.expected);
  }
}

TEST(LineRule, AKeyerStoppedPastTheTimeOutIsCutAtTheDeadlineNotAtItsWaking) {
  // The line thread wakes only at 5000: the key came up at 1120 as due, the
  // PTT line ran out at 1970 (on at 970); nothing after counts.
  LineRule rule = Rule(true, true, 1000);
  rule.TransmissionBegins();
  Tone(rule, 1000, 1120);
  Tone(rule, 2500, 2540);
  // A single Advance straight to 5000 models a thread that slept through everything. It reports
  // true here, and the state it leaves matches a cut at the deadline.
  EXPECT_TRUE(rule.Advance(5000 * kMs));
  // Both lines are down, as at the cut, and the tone at 2500, past the 1970 deadline, never raised
  // the key.
  EXPECT_EQ(rule.lines, Lines{});
  EXPECT_TRUE(rule.cut);
  // Nothing remains pending after the cut, so the line thread has nothing to wake for.
  EXPECT_EQ(rule.NextNs(), LineRule::kNever);
}

// ---- The line thread's wait ----------------------------------------------------

// The line thread in virtual time: it follows NextWait, each of its sleeps
// ending late by the next of `late_ms` (in turn), its watching of the clock
// never; it sets what the rule says when a change is due. How late each
// change was set, and the longest the clock was watched for one change.
struct Waited {
  // How far past its due time each change was set, in milliseconds, in the order of the changes.
  std::vector<double> set_late_ms;
  // The longest single stretch of watching the clock, in milliseconds.
  double longest_watch_ms = 0;
};

// Starts at virtual time 0 and loops. kSleep moves time to the wake-up plus the next lateness,
// kWatchClock moves it exactly to the due time, and kSetNow records the lateness and advances the
// rule at the current time. It returns when NextWait asks to sleep until kNever.
Waited LineThread(LineRule& rule, std::int64_t lead_ns, const std::vector<double>& late_ms) {
  Waited waited;
  std::int64_t now = 0;
  std::size_t sleeps = 0;
  // The loop runs at most 1000 waits; a rule that keeps asking for more ends in the test failure
  // below.
  for (int step = 0; step < 1000; ++step) {
    const LineWait wait = NextWait(now, rule.NextNs(), lead_ns);
    switch (wait.how) {
      case LineWait::How::kSleep:
        if (wait.until_ns == LineRule::kNever) return waited;  // nothing pending: no wake-up
        EXPECT_GT(wait.until_ns, now);
        // The lateness list is taken in turn and wraps around, so it must hold at least one entry.
        // sleeps counts only sleeps, not watches or sets.
        now = wait.until_ns + static_cast<std::int64_t>(late_ms[sleeps++ % late_ms.size()] * 1e6);
        break;
      case LineWait::How::kWatchClock:
        waited.longest_watch_ms =
            std::max(waited.longest_watch_ms, static_cast<double>(wait.until_ns - now) / 1e6);
        // Watching the clock is taken to end exactly on time, so only sleeps add lateness.
        now = wait.until_ns;
        break;
      case LineWait::How::kSetNow:
        waited.set_late_ms.push_back(static_cast<double>(now - wait.until_ns) / 1e6);
        // The rule advances at now, not at the due time, so a late set uses the time the thread
        // actually reached.
        rule.Advance(now);
        break;
    }
  }
  ADD_FAILURE() << "the line thread never came to rest";
  return waited;
}

TEST(LineWait, EachChangeIsSetAtItsTimeThoughTheSleepsEndLate) {
  struct Case {
    const char* what;
    std::int64_t lead_ns;
    std::vector<double> late_ms;  // how late the sleeps end, in turn
    std::vector<double> set_late_ms;
  } cases[] = {
      {"real-time: sleeps late by up to 1.9 ms", kRealTimeLeadNs, {0.05, 1.9, 0.1, 1.2},
       {0, 0, 0, 0, 0, 0}},
      {"real-time: a sleep that ends after its change sets it at once", kRealTimeLeadNs,
       {0.05, 4, 0.05}, {0, 2, 0, 0, 2, 0}},
      {"without real-time: usual wake-ups", kPlainLeadNs, {0.05, 0.15}, {0, 0, 0, 0, 0, 0}},
      {"without real-time: a wake-up 1 ms late", kPlainLeadNs, {0.05, 1}, {0, 0.8, 0, 0.8, 0, 0.8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LineRule rule = Rule(true, false);
    // Three key tones give six changes: up and down at 1000, 1050, 1100, 1250, 1300 and 1350.
    Tone(rule, 1000, 1050);
    Tone(rule, 1100, 1250);
    Tone(rule, 1300, 1350);
    // Each change takes one sleep, so the lateness list cycles over the changes. With {0.05, 4,
    // 0.05}, changes 1 and 4 follow the 4 ms sleep and are set 2 ms late; with {0.05, 1}, changes
    // 1, 3 and 5 are set 0.8 ms late.
    const Waited waited = LineThread(rule, c.lead_ns, c.late_ms);
    ASSERT_EQ(waited.set_late_ms.size(), c.set_late_ms.size());
    for (std::size_t i = 0; i < c.set_late_ms.size(); ++i)
      EXPECT_NEAR(waited.set_late_ms[i], c.set_late_ms[i], 1e-6) << "change " << i;
    // The clock is watched only within the lead of a change.
    EXPECT_LE(waited.longest_watch_ms, static_cast<double>(c.lead_ns) / 1e6);
    // After the last tone stops, the key is down again.
    EXPECT_EQ(rule.lines, Lines{});
  }
}

TEST(LineWait, NothingPendingSleepsUntilARequest) {
  // With nothing pending, the thread sleeps until kNever, that is, until a request wakes it.
  EXPECT_EQ(NextWait(5 * kMs, LineRule::kNever, kRealTimeLeadNs),
            (LineWait{LineWait::How::kSleep, LineRule::kNever}));
}

// ---- The port ----------------------------------------------------------------

class Port : public ::testing::Test {
 protected:
  // Resets the test's port before and after each test, so recorded calls and planned failures do
  // not leak between tests.
  void SetUp() override { ResetPortForTesting(); }
  void TearDown() override { ResetPortForTesting(); }
};

TEST_F(Port, OpeningLocksAndLowersBothLinesAtOnceThenTurnsFlowControlOff) {
  std::string why;
  // OpenPort returns the descriptor, or -1 with the reason in why.
  const int fd = internal::OpenPort("/dev/ttyUSB7", why);
  ASSERT_GE(fd, 0) << why;
  const std::vector<PortCallRecord> calls = PortCallsForTesting();
  // There must be exactly six calls, in this order.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].call, PortCall::kOpen);
  EXPECT_EQ(calls[0].path, "/dev/ttyUSB7");
  const int wanted = O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  // The open may carry more flags; only these four must be present.
  EXPECT_EQ(calls[0].flags & wanted, wanted);
  EXPECT_EQ(calls[1].call, PortCall::kLock);
  // The first call on the lines lowers both, in one call.
  EXPECT_EQ(calls[2].call, PortCall::kModem);
  // The lines go down right after the lock, before exclusive use and the attributes, in one
  // TIOCMBIC call that clears DTR and RTS together.
  EXPECT_EQ(calls[2].request, static_cast<unsigned long>(TIOCMBIC));
  EXPECT_EQ(calls[2].bits, TIOCM_DTR | TIOCM_RTS);
  EXPECT_EQ(calls[3].call, PortCall::kExclusive);
  EXPECT_EQ(calls[5].call, PortCall::kSetAttributes);
  EXPECT_EQ(calls[5].flags & CRTSCTS, 0) << "hardware flow control off";
  EXPECT_NE(calls[5].flags & HUPCL, 0) << "the kernel drops the lines on the last close";
  close(fd);
}

TEST_F(Port, APortThatCannotBeKeyedIsNamedAndLeftClosed) {
  struct Case {
    PortCall call;
    int error;
    const char* why;
  } cases[] = {
      {PortCall::kOpen, ENOENT, "no such port"},
      {PortCall::kOpen, EACCES, "not allowed; is the user in the group 'dialout'?"},
      {PortCall::kOpen, EBUSY, "busy: another program holds it"},
      {PortCall::kLock, EWOULDBLOCK, "busy: another program holds it"},
      {PortCall::kModem, ENOTTY, "not a serial port with modem lines"},
      {PortCall::kSetAttributes, EIO, "cannot turn its hardware flow control off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The fixture resets only once per test, so each case resets the port itself before planning
    // its failure.
    ResetPortForTesting();
    FailPortCallForTesting(c.call, c.error);
    std::string why;
    EXPECT_EQ(internal::OpenPort("/dev/ttyS9", why), -1);
    // rfind at position 0 checks that why begins with the expected text; details may follow it.
    EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
    const std::vector<PortCallRecord> calls = PortCallsForTesting();
    // When open itself fails there is no descriptor to close; after any later failure the port
    // must be closed last.
    if (c.call != PortCall::kOpen) {
      EXPECT_EQ(calls.back().call, PortCall::kClose);
    }
    for (const PortCallRecord& r : calls)
      EXPECT_FALSE(r.call == PortCall::kModem && r.request == TIOCMBIS) << "nothing raised";
  }
}

TEST_F(Port, SetBitsRaisesAndLowersOnlyWhatChangesAndTellsAPortThatWentAway) {
  // Raises DTR and lowers RTS on descriptor 5 with one TIOCMBIS and one TIOCMBIC call, each
  // carrying only its own bit. It returns 0 on success.
  EXPECT_EQ(internal::SetBits(5, TIOCM_DTR, TIOCM_RTS), 0);
  const std::vector<PortCallRecord> calls = PortCallsForTesting();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].request, static_cast<unsigned long>(TIOCMBIS));
  EXPECT_EQ(calls[0].bits, TIOCM_DTR);
  EXPECT_EQ(calls[1].request, static_cast<unsigned long>(TIOCMBIC));
  EXPECT_EQ(calls[1].bits, TIOCM_RTS);
  FailPortCallForTesting(PortCall::kModem, EIO);
  // The failed modem call's error comes back from SetBits; PortGone counts EIO as the port gone,
  // but not ENOTTY.
  EXPECT_TRUE(internal::PortGone(internal::SetBits(5, TIOCM_DTR, 0)));
  EXPECT_FALSE(internal::PortGone(ENOTTY));
}

TEST_F(Port, TheGuardDropsBothLinesOfEveryPortItWasGivenWhenTheKeyerEnds) {
  for (const char* ending : {"the keyer's end closed", "the keyer released them first"}) {
    SCOPED_TRACE(ending);
    ResetPortForTesting();
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // GuardLoop runs on its own thread, reading the guard's end of the socket pair.
    std::thread guard([&] { internal::GuardLoop(pair[1], 60'000); });
    // Two open descriptors are handed to the guard over the socket; the test closes them after the
    // checks.
    const int ports[2] = {open("/dev/null", O_RDWR), open("/dev/null", O_RDWR)};
    // Each port is sent with its index, 0 and 1, before the guard is switched on.
    ASSERT_TRUE(internal::SendPort(pair[0], 0, ports[0]));
    ASSERT_TRUE(internal::SendPort(pair[0], 1, ports[1]));
    const char on = internal::kGuardOn;
    ASSERT_EQ(send(pair[0], &on, 1, 0), 1);
    // In the second run the keyer sends kGuardReleased before closing, and both runs must still
    // end in two drops.
    if (std::string(ending).find("released") != std::string::npos) {
      const char released = internal::kGuardReleased;
      ASSERT_EQ(send(pair[0], &released, 1, 0), 1);
    }
    // Closing the keyer's end comes before the join, which waits for GuardLoop to return.
    close(pair[0]);
    guard.join();
    // The guard's end is closed only after the thread that reads it has ended.
    close(pair[1]);
    int drops = 0;
    for (const PortCallRecord& r : PortCallsForTesting()) {
      EXPECT_NE(r.request, static_cast<unsigned long>(TIOCMBIS));
      // A drop is one TIOCMBIC call that clears DTR and RTS together.
      if (r.call == PortCall::kModem && r.request == TIOCMBIC && r.bits == (TIOCM_DTR | TIOCM_RTS))
        ++drops;
    }
    EXPECT_EQ(drops, 2) << "one for each port";
    close(ports[0]);
    close(ports[1]);
  }
}

// ---- The command line ---------------------------------------------------------

TEST(SerialOptions, TheLinesAndWhatGoesWithThem) {
  struct Case {
    std::vector<std::string> args;
    std::string key_port, ptt_port;
    // These are the defaults the parser is expected to leave when the argument names no line: DTR
    // for the key, RTS for PTT.
    Line key_line = Line::kDtr, ptt_line = Line::kRts;
    // An empty error means the arguments must be accepted with kRun; any other text is the exact
    // message expected with kExitError.
    const char* error = "";
  } cases[] = {
      {{"--key-line", "/dev/ttyUSB0"}, "/dev/ttyUSB0", ""},
      {{"--key-line=/dev/ttyUSB0:rts"}, "/dev/ttyUSB0", "", Line::kRts},
      {{"--ptt-line", "/dev/ttyUSB0", "--key-line", "/dev/ttyUSB0"}, "/dev/ttyUSB0",
       "/dev/ttyUSB0"},
      {{"--ptt-line", "/dev/serial/by-id/usb-FTDI:DTR", "--ptt-lead", "20"}, "",
       "/dev/serial/by-id/usb-FTDI", Line::kDtr, Line::kDtr},
      {{"--key-line", "/dev/a", "--ptt-timeout", "5"}, "/dev/a", ""},
      {{"--ptt", "h:1", "--ptt-line", "/dev/a"}, "", "", Line::kDtr, Line::kRts,
       "marlivox: --ptt and --ptt-line both key PTT; give one of them"},
      {{"--key-line", "/dev/a:RTS", "--ptt-line", "/dev/a"}, "", "", Line::kDtr, Line::kRts,
       "marlivox: --key-line and --ptt-line name the same line, RTS of /dev/a"},
      {{"--key-line", "/dev/a", "--key-line", "/dev/b"}, "", "", Line::kDtr, Line::kRts,
       "marlivox: --key-line is given twice"},
      {{"--ptt-line", ":RTS"}, "", "", Line::kDtr, Line::kRts,
       "marlivox: --ptt-line needs PORT, PORT:DTR or PORT:RTS, such as /dev/ttyUSB0:RTS, not "
       "':RTS'"},
      {{"--key-line", "/dev/a", "--ptt-lead", "5"}, "", "", Line::kDtr, Line::kRts,
       "marlivox: --ptt-lead goes with --ptt HOST:PORT or --ptt-line PORT[:RTS|:DTR]"},
  };
  // The line suffix may be lower case, and the port is what precedes the colon. Key and PTT may
  // share a port when their lines differ, which they do by default. --ptt-lead needs a PTT option,
  // while --ptt-timeout is accepted with the key line alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    options::Options options;
    std::string error;
    const options::Action action = options::Parse(c.args, options, error);
    EXPECT_EQ(error, c.error);
    // On an error only the action is checked; the parsed fields are left unchecked.
    if (*c.error != '\0') {
      EXPECT_EQ(action, options::Action::kExitError);
      continue;
    }
    EXPECT_EQ(action, options::Action::kRun);
    EXPECT_EQ(options.serial.key.port, c.key_port);
    EXPECT_EQ(options.serial.ptt.port, c.ptt_port);
    // The expected line is compared only where a port is expected; otherwise the Case's line is
    // just its default.
    if (!c.key_port.empty()) {
      EXPECT_EQ(options.serial.key.line, c.key_line);
    }
    if (!c.ptt_port.empty()) {
      EXPECT_EQ(options.serial.ptt.line, c.ptt_line);
    }
  }
}

}  // namespace
}  // namespace platform::serial
