// The transmitter control in virtual time: the keyer's requests as a row
// scripts them, a daemon and a guard of the test's own that answer the
// control's commands after the times the row gives (or fail as it says), and
// the transcript of what came out: the commands, what the rig did, what was
// said. Every time is the test's own; nothing here waits.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ptt/ptt_control.h"
#include "platform/ptt/ptt_internal.h"

namespace {

namespace ptt = platform::ptt;
using ptt::Control;
using ptt::Do;
using ptt::Link;
// Nanoseconds in a millisecond. The control works in nanoseconds, while rows are written in
// milliseconds; for example, 30 ms is 30'000'000.
constexpr std::int64_t kMs = 1'000'000;
// Written into every config by Simulate, so it appears in each line the control says about the
// daemon.
constexpr char kWhere[] = "rig:4532";

// How the daemon of a row fails one "T 0" (the first one it is sent).
enum class Fault { kNone, kDrop, kRefuse, kAnswerLost, kAnswerLate, kHang };

// The test's rig daemon. It answers each connection and command after a fixed delay, or fails as
// `fault` says.
struct Daemon {
  int answer_ms = 1;   // every answer comes this long after its command
  int connect_ms = 1;  // a connection's "t" is answered this long after it was asked
  Fault fault = Fault::kNone;
  // At -1 no connection ever fails, since every simulated time is at least 0.
  int absent_until_ms = -1;  // connections fail until then
};

// The test's guard process, which reports its start or failure after `start_ms`.
struct Guard {
  int start_ms = 0;  // a guard starts this long after it was asked for
  bool fails = false;
};

// One thing the row makes happen at a time of its own (ms).
struct Step {
  int at_ms;
  // Called with the control and the step's time in ns, so the event can announce tones at later
  // times.
  std::function<void(Control&, std::int64_t now)> event;
};

// The keyer's side of a transmission: begins at `at_ms`, its tones heard at
// (start, stop) ms, announced at once as the sound output does, then ends.
Step Transmission(int at_ms, std::vector<std::pair<int, int>> tones, bool ends = true) {
  // A stop below 0, as in {20, -1}, leaves that tone sounding. With ends false, the transmission
  // stays open, so a later step can stop tones or end it.
  return {at_ms, [tones, ends](Control& c, std::int64_t now) {
            c.TransmissionBegins(now);
            for (auto [start, stop] : tones) {
              c.ToneStarts(now, start * kMs);
              if (stop >= 0) c.ToneStops(now, stop * kMs);
            }
            if (ends) c.TransmissionEnds(now);
          }};
}

// What the rig side saw, and the control's state for the window's line.
struct Outcome {
  std::vector<std::string> transcript;
  // Only changes are recorded, so two entries may share a millisecond, as in {0, kConnecting}, {0,
  // kNotAnswering}.
  std::vector<std::pair<int, Link>> links;  // each change, with its time
};

// Runs `steps` against the row's daemon and guard until `until_ms`.
Outcome Simulate(ptt::ControlConfig config, Daemon daemon, Guard guard, std::vector<Step> steps,
            int until_ms) {
  // Config() leaves `where` empty; setting it here puts kWhere into every message.
  config.where = kWhere;
  Control control(config);
  Outcome out;
  // What comes to the control from the daemon and the guard, by time.
  std::multimap<std::int64_t, std::function<void(std::int64_t)>> deliveries;
  // Raised by each connect and each disconnect. Each delivery carries the generation it was
  // scheduled under and does nothing if that has changed. For example, an answer scheduled on
  // generation 1 that arrives after a close, which raised it to 2, is dropped.
  int generation = 0;  // of the connection: a closed one's answers never come
  // The rig's real PTT state. A new connection reports it to Connected as 1 or 0, so a reconnect
  // after a lost answer reads the rig as off.
  bool rig_on = false;
  // Ensures that only the first "T 0" suffers the daemon's fault; later ones are answered
  // normally.
  bool t0_failed = false;
  // Appends a line of the form "<ms> <what>". Integer division truncates the time to whole
  // milliseconds.
  auto note = [&](std::int64_t now, const std::string& what) {
    out.transcript.push_back(std::to_string(now / kMs) + " " + what);
  };
  // Notes only real changes, so a second "T 0" to a rig already off adds no "rig 0".
  auto set_rig = [&](std::int64_t now, bool on) {
    if (rig_on == on) return;
    rig_on = on;
    note(now, on ? "rig 1" : "rig 0");
  };
  // Plays the daemon and the guard for one command the control issued at `now`. Answers are queued
  // in `deliveries` for their due time, not given at once.
  auto carry_out = [&](std::int64_t now, const ptt::Command& c) {
    switch (c.what) {
      case Do::kConnect: {
        const int mine = ++generation;
        // An absent daemon refuses at once: the failure is delivered at the same time the
        // connection was asked for.
        if (now < daemon.absent_until_ms * kMs) {
          deliveries.insert({now, [&](std::int64_t t) {
                               control.ConnectFailed(t, "cannot connect to " + std::string(kWhere));
                             }});
        } else {
          // The connection is answered `connect_ms` later, unless another connect or close
          // happened meanwhile.
          deliveries.insert({now + daemon.connect_ms * kMs, [&, mine](std::int64_t t) {
                               if (mine == generation) control.Connected(t, rig_on ? 1 : 0);
                             }});
        }
        break;
      }
      case Do::kSend: {
        // Every "T" is written to the transcript before any fault, so a dropped or refused command
        // still shows.
        note(now, c.on ? "T 1" : "T 0");
        // A daemon that hangs carries out and answers no "T" at all; the
        // other faults hit the first "T 0".
        Fault fault = daemon.fault == Fault::kHang ? Fault::kDrop : Fault::kNone;
        if (!c.on && !t0_failed && daemon.fault != Fault::kHang) {
          fault = daemon.fault;
          t0_failed = true;
        }
        if (fault == Fault::kDrop) break;
        // A refused command leaves the rig as it was but is still answered, with "RPRT -1".
        if (fault != Fault::kRefuse) set_rig(now, c.on);
        // A lost answer means the rig changed but the control never hears of it.
        if (fault == Fault::kAnswerLost) break;
        const int mine = generation;
        // A late answer takes 600 ms, well past the 200 ms the control allows for a "T 0" in these
        // rows.
        const std::int64_t at =
            now + (fault == Fault::kAnswerLate ? 600 : daemon.answer_ms) * kMs;
        const std::string answer = fault == Fault::kRefuse ? "RPRT -1" : "RPRT 0";
        deliveries.insert({at, [&, mine, answer](std::int64_t t) {
                             if (mine == generation) control.Answered(t, answer);
                           }});
        break;
      }
      // `on` marks a close that sends "T 0" first, so the rig goes off at the same moment.
      case Do::kDisconnect:
        ++generation;
        note(now, c.on ? "close after T 0" : "close");
        if (c.on) set_rig(now, false);
        break;
      case Do::kStartGuard:
        // The guard started at time 0 is not written, so transcripts show only restarts.
        if (now > 0) note(now, "start guard");
        deliveries.insert({now + guard.start_ms * kMs, [&](std::int64_t t) {
                             if (guard.fails) {
                               control.GuardFailed(t, "no guard");
                             } else {
                               control.GuardStarted(t);
                             }
                           }});
        break;
      case Do::kTellGuard:
        // `byte` is appended as a character; for example, "guard 0" is the guard being told PTT is
        // off.
        note(now, std::string("guard ") + c.byte);
        break;
      case Do::kEndGuard:
        note(now, "end guard");
        break;
      case Do::kSay:
        note(now, "say " + c.text);
        break;
    }
  };
  // Carries out every pending command at `now`, then records the link state if it changed. It runs
  // after each event, each delivery and each tick, so commands take effect at the moment they
  // arise.
  auto drain = [&](std::int64_t now) {
    for (const ptt::Command& c : control.TakeCommands()) carry_out(now, c);
    if (out.links.empty() || out.links.back().second != control.link())
      out.links.push_back({static_cast<int>(now / kMs), control.link()});
  };
  // A stable sort keeps steps with equal times in the row's order; several rows give two
  // transmissions both at 0.
  std::stable_sort(steps.begin(), steps.end(),
                   [](const Step& a, const Step& b) { return a.at_ms < b.at_ms; });
  // Start issues the first connect and guard start, and they must be carried out before the loop
  // picks its first time.
  control.Start(0);
  drain(0);
  std::size_t next_step = 0;
  // Each round jumps to the earliest of: the control's wake time, the next step and the next
  // delivery. At that time it runs steps first, then deliveries, then a tick. The bound of 10'000
  // rounds stops a control that keeps asking to wake.
  for (int rounds = 0; rounds < 10'000; ++rounds) {
    std::int64_t now = control.WakeNs();
    if (next_step < steps.size()) now = std::min(now, steps[next_step].at_ms * kMs);
    if (!deliveries.empty()) now = std::min(now, deliveries.begin()->first);
    // The run ends at the first time past `until_ms`, so events after it never happen.
    if (now > until_ms * kMs) return out;
    while (next_step < steps.size() && steps[next_step].at_ms * kMs == now) {
      steps[next_step++].event(control, now);
      drain(now);
    }
    while (!deliveries.empty() && deliveries.begin()->first == now) {
      // The function is copied out before erase destroys it in the map.
      auto deliver = deliveries.begin()->second;
      deliveries.erase(deliveries.begin());
      deliver(now);
      drain(now);
    }
    control.Tick(now);
    drain(now);
  }
  // Reached only if 10'000 rounds pass without any time going beyond `until_ms`.
  ADD_FAILURE() << "the control never settles";
  return out;
}

// The ending of each "say" line about a daemon that stopped answering, or could not be reached.
const std::string kNoPtt = "; keying sound without PTT until it answers again";

struct Row {
  const char* name;
  ptt::ControlConfig config;
  Daemon daemon;
  Guard guard;
  std::vector<Step> steps;
  int until_ms;
  std::vector<std::string> transcript;
};

// Compares only the transcript; the link changes are checked by their own test.
void Check(const Row& row) {
  SCOPED_TRACE(row.name);
  const Outcome outcome = Simulate(row.config, row.daemon, row.guard, row.steps, row.until_ms);
  EXPECT_EQ(outcome.transcript, row.transcript);
}

// Converts milliseconds to the control's nanoseconds. `where` stays empty for Simulate to fill.
ptt::ControlConfig Config(int lead_ms, int tail_ms, int timeout_ms = 300'000) {
  return {lead_ms * kMs, tail_ms * kMs, timeout_ms * kMs, ""};
}

TEST(PttControl, KeysTheHeardSoundWithLeadAndTail) {
  // The first row's numbers: the first tone is heard at 60 and the lead is 30, so "T 1" goes at
  // 30. The last tone ends at 220 and the tail is 20, so "T 0" goes at 240. The daemon answers 1
  // ms later, and only then, at 241, is the guard told "0".
  const Row kRows[] = {
      {"on lead before the first tone, off tail after the last",
       Config(30, 20), {}, {},
       {Transmission(0, {{60, 160}, {170, 180}, {190, 220}})}, 1000,
       {"30 T 1", "30 rig 1", "240 T 0", "240 rig 0", "241 guard 0"}},
      {"a pause of a Run longer than tail and lead: off between",
       Config(20, 20), {}, {},
       {Transmission(0, {{40, 60}}), Transmission(0, {{200, 220}})}, 1000,
       {"20 T 1", "20 rig 1", "80 T 0", "80 rig 0", "81 guard 0", "180 T 1", "180 rig 1",
        "240 T 0", "240 rig 0", "241 guard 0"}},
      {"a pause within them, or within the daemon's time for an off: PTT stays on",
       Config(20, 20), {}, {},
       {Transmission(0, {{40, 60}}), Transmission(0, {{90, 110}})}, 1000,
       {"20 T 1", "20 rig 1", "130 T 0", "130 rig 0", "131 guard 0"}},
      {"a transmission that sounds nothing keys nothing",
       Config(10, 10), {}, {},
       {Transmission(0, {{100, 100}, {110, 110}}), Transmission(0, {}),
        Transmission(0, {{100, 120}})}, 1000,
       {"90 T 1", "90 rig 1", "130 T 0", "130 rig 0", "131 guard 0"}},
      {"a stop without a start ends no sound",
       Config(10, 10), {}, {},
       {{0, [](Control& c, std::int64_t now) {
          // "T 0" comes at 40, which is 30 plus the tail of 10, so the stop announced for 900 does
          // not hold PTT on.
          c.TransmissionBegins(now);
          c.ToneStarts(now, 20 * kMs);
          c.ToneStops(now, 30 * kMs);
          c.ToneStops(now, 900 * kMs);  // a tone the sound output could not start
          c.TransmissionEnds(now);
        }},
        Transmission(0, {{200, 210}})}, 1000,
       {"10 T 1", "10 rig 1", "40 T 0", "40 rig 0", "41 guard 0", "190 T 1", "190 rig 1",
        "220 T 0", "220 rig 0", "221 guard 0"}},
      {"the sound lost: off tail after the last tone, on again with a tone",
       Config(10, 10), {}, {},
       {Transmission(0, {{20, 30}}, /*ends=*/false),
        {0, [](Control& c, std::int64_t now) { c.SoundLost(now); }},
        {100, [](Control& c, std::int64_t now) {
           // After the sound was lost, a new tone keys again: "T 1" at 110, which is 120 minus the
           // lead of 10.
           c.ToneStarts(now, 120 * kMs);
           c.ToneStops(now, 130 * kMs);
           c.TransmissionEnds(now);
         }}}, 1000,
       {"10 T 1", "10 rig 1", "40 T 0", "40 rig 0", "41 guard 0", "110 T 1", "110 rig 1",
        "140 T 0", "140 rig 0", "141 guard 0"}},
      {"the time-out cuts PTT, said once; the rest of the transmission keys nothing, the next "
       "keys again",
       Config(10, 10, 150), {}, {},
       {Transmission(0, {{20, -1}}, /*ends=*/false),
        {200, [](Control& c, std::int64_t now) {
           // PTT was cut at 160, which is "T 1" at 10 plus the 150 ms time-out, so these tones at
           // 310 and 320 key nothing. The next transmission keys again at 410.
           c.ToneStops(now, 300 * kMs);
           c.ToneStarts(now, 310 * kMs);
           c.ToneStops(now, 320 * kMs);
           c.TransmissionEnds(now);
         }},
        Transmission(400, {{420, 440}})}, 1000,
       {"10 T 1", "10 rig 1", "160 T 0", "160 rig 0", "160 say " + ptt::internal::TimeoutLine(150),
        "161 guard 0", "410 T 1", "410 rig 1", "450 T 0", "450 rig 0", "451 guard 0"}},
      {"the guard cut first and said so: the keyer's cut says nothing",
       Config(10, 10, 150), {}, {},
       {Transmission(0, {{20, -1}}, /*ends=*/false),
        {160, [](Control& c, std::int64_t now) { c.GuardCut(now); }}}, 1000,
       {"10 T 1", "10 rig 1", "160 T 0", "160 rig 0", "161 guard 0"}},
  };
  for (const Row& row : kRows) Check(row);
}

// One "T 0" failed four ways, and daemons that are slow, hang or are absent.
// PTT counts as off, and the guard hears of it, only once the rig said so.
TEST(PttControl, OffOnlyWhenTheRigSaysSo) {
  const std::string where = kWhere;
  // With Config(10, 10) this gives "T 1" at 10 and "T 0" at 110, which is 100 plus the tail.
  const auto carrier = Transmission(0, {{20, 100}});
  // In the row where every answer is 600 ms late, "T 1" goes at 1100 (1200 minus 100) and is
  // answered at 1700. "T 0" goes at 5250 (5200 plus 50). The close comes at 5450, 200 ms after it.
  // A new connection answers at 6050, 600 ms later, and then the guard hears "0". In the hanging
  // rows, "T 1" is given up at 1510, 1500 ms after 10.
  const Row kRows[] = {
      {"'T 0' dropped: asked again at once on a new connection", Config(10, 10),
       {.fault = Fault::kDrop}, {}, {carrier}, 1000,
       {"10 T 1", "10 rig 1", "110 T 0",
        "310 say the rig daemon at " + where + " did not answer 'T 0' within 200 ms" + kNoPtt,
        "310 close", "311 say the rig daemon at " + where + " answers again", "311 T 0",
        "311 rig 0", "312 guard 0"}},
      {"'T 0' refused: asked again after the short interval", Config(10, 10),
       {.fault = Fault::kRefuse}, {}, {carrier}, 1000,
       {"10 T 1", "10 rig 1", "110 T 0",
        "111 say the rig daemon at " + where + " answered 'RPRT -1' to 'T 0'" + kNoPtt,
        "111 close", "362 say the rig daemon at " + where + " answers again", "362 T 0",
        "362 rig 0", "363 guard 0"}},
      {"the answer to 'T 0' lost: a new connection reads the rig off", Config(10, 10),
       {.fault = Fault::kAnswerLost}, {}, {carrier}, 1000,
       {"10 T 1", "10 rig 1", "110 T 0", "110 rig 0",
        "310 say the rig daemon at " + where + " did not answer 'T 0' within 200 ms" + kNoPtt,
        "310 close", "311 say the rig daemon at " + where + " answers again", "311 guard 0"}},
      {"the answer to 'T 0' 600 ms late: the same", Config(10, 10),
       {.fault = Fault::kAnswerLate}, {}, {carrier}, 1000,
       {"10 T 1", "10 rig 1", "110 T 0", "110 rig 0",
        "310 say the rig daemon at " + where + " did not answer 'T 0' within 200 ms" + kNoPtt,
        "310 close", "311 say the rig daemon at " + where + " answers again", "311 guard 0"}},
      {"every answer 600 ms late: PTT on for the whole carrier, said once", Config(100, 50),
       {.answer_ms = 600, .connect_ms = 600}, {},
       {Transmission(1000, {{1200, 5200}})}, 7000,
       {"1100 T 1", "1100 rig 1",
        "1700 say the rig daemon at " + where +
            " answered 'T 1' only after 600 ms; PTT follows the transmissions all the same",
        "5250 T 0", "5250 rig 0", "5450 close", "6050 guard 0"}},
      {"a daemon that hangs at 'T 1': dropped with 'T 0' after it, the rig read anew",
       Config(10, 10), {.fault = Fault::kHang}, {}, {carrier}, 1000,
       {"10 T 1", "110 T 0",
        "310 say the rig daemon at " + where + " did not answer 'T 0' within 200 ms" + kNoPtt,
        "310 close after T 0", "311 say the rig daemon at " + where + " answers again",
        "311 guard 0"}},
      {"a long carrier on a daemon that hangs: 'T 1' given up after its bound, and asked "
       "again",
       Config(10, 10), {.fault = Fault::kHang}, {}, {Transmission(0, {{20, -1}}, false)}, 2000,
       {"10 T 1",
        "1510 say the rig daemon at " + where + " did not answer 'T 1' within 1500 ms" + kNoPtt,
        "1510 close after T 0", "1511 say the rig daemon at " + where + " answers again",
        "1511 guard 0", "1511 T 1"}},
      {"an absent daemon: said once, tried at each transmission, keyed once it answers",
       Config(10, 10), {.absent_until_ms = 500}, {},
       {Transmission(100, {{120, 130}}), Transmission(600, {{620, 630}})}, 1000,
       {"0 say cannot connect to " + where + kNoPtt,
        "601 say the rig daemon at " + where + " answers again", "610 T 1", "610 rig 1",
        "640 T 0", "640 rig 0", "641 guard 0"}},
  };
  for (const Row& row : kRows) Check(row);
}

TEST(PttControl, NoPttWithoutAGuard) {
  // The shared start of the line said when the guard ends with PTT on.
  const std::string gone =
      "say the guard process that releases PTT should the keyer die has ended; ";
  // With a guard that takes 50 ms to start, "T 1" waits until 50 instead of going at 10. A guard
  // that fails is reported at 0, and again at 200 when the next transmission tries a new one.
  const Row kRows[] = {
      {"no 'T 1' before the guard has started", Config(10, 10), {}, {.start_ms = 50},
       {Transmission(0, {{20, 100}})}, 1000,
       {"50 T 1", "50 rig 1", "110 T 0", "110 rig 0", "111 guard 0"}},
      {"a guard that cannot start: said, no PTT, tried again at the next transmission",
       Config(10, 10), {}, {.fails = true},
       {Transmission(0, {{20, 100}}), Transmission(200, {{220, 230}})}, 1000,
       {"0 say no guard; keying sound without PTT, trying again at the next transmission",
        "200 start guard",
        "200 say no guard; keying sound without PTT, trying again at the next transmission"}},
      {"the guard ends with PTT on: off at once, said, a new guard at the next transmission",
       Config(10, 10), {}, {},
       {Transmission(0, {{20, 100}}),
        {50, [](Control& c, std::int64_t now) { c.GuardGone(now); }},
        Transmission(200, {{220, 230}})}, 1000,
       {"10 T 1", "10 rig 1", "50 end guard", "50 close after T 0", "50 rig 0",
        "50 " + gone + "PTT off, keying sound without PTT until the next transmission starts "
                       "a new one",
        "200 start guard", "210 T 1", "210 rig 1", "240 T 0", "240 rig 0", "241 guard 0"}},
  };
  for (const Row& row : kRows) Check(row);
}

// Checks only the sequence of link states. In "gone while idle", the loss at 100 is followed by
// kReady at 2101, after the control's reconnect is answered 1 ms after it is asked.
TEST(PttControl, TheWindowsLineFollowsTheDaemonTheTransmitterAndTheGuard) {
  using L = Link;
  const struct {
    const char* name;
    Daemon daemon;
    Guard guard;
    std::vector<Step> steps;
    std::vector<std::pair<int, Link>> links;
  } kRows[] = {
      {"answers, keyed, let go", {}, {}, {Transmission(100, {{120, 130}})},
       {{0, L::kConnecting}, {1, L::kReady}, {111, L::kKeyed}, {141, L::kReady}}},
      {"not there, then there", {.absent_until_ms = 50}, {}, {Transmission(100, {})},
       {{0, L::kConnecting}, {0, L::kNotAnswering}, {101, L::kReady}}},
      {"gone while idle", {}, {},
       {{100, [](Control& c, std::int64_t now) { c.ConnectionLost(now); }}},
       {{0, L::kConnecting}, {1, L::kReady}, {100, L::kNotAnswering}, {2101, L::kReady}}},
      {"no guard", {}, {.fails = true}, {},
       {{0, L::kConnecting}, {1, L::kNoGuard}}},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    // Every row uses a lead and tail of 10 ms and runs to 3000 ms.
    EXPECT_EQ(Simulate(Config(10, 10), row.daemon, row.guard, row.steps, 3000).links, row.links);
  }
}

TEST(PttControl, HoldsTheFirstToneForTheLeadAndTheDaemonsLastAnswer) {
  Control control(Config(100, 10));
  // Before Start the control holds no tone at all.
  EXPECT_EQ(control.FirstToneHoldNs(0, 0), 0) << "not started";
  control.Start(0);
  control.GuardStarted(0);
  control.Connected(0, 0);
  // The tone is 120 ms away, more than the 100 ms lead, so nothing is held.
  EXPECT_EQ(control.FirstToneHoldNs(0, 120 * kMs), 0);
  // The tone is only 40 ms away, so it waits the remaining 60 ms of the lead, plus 1 ms.
  EXPECT_EQ(control.FirstToneHoldNs(0, 40 * kMs), 61 * kMs);  // and 1 ms of grace
  // An off that the daemon answers in 80 ms, sent at 1000 ms: a tone asked
  // for at 1010 waits for its answer too.
  // A transmission whose off the daemon answers in 80 ms: learnt.
  control.TransmissionBegins(500 * kMs);
  control.ToneStarts(500 * kMs, 700 * kMs);
  control.ToneStops(500 * kMs, 990 * kMs);
  control.TransmissionEnds(500 * kMs);
  // This tick sends "T 1" for the tone at 700 (700 minus 100), and it is answered at 601.
  control.Tick(600 * kMs);
  control.Answered(601 * kMs, "RPRT 0");
  // This tick sends "T 0" for the stop at 990 (990 plus the tail of 10). Its answer at 1080
  // teaches the control that an off takes 80 ms.
  control.Tick(1000 * kMs);
  control.Answered(1080 * kMs, "RPRT 0");
  // The next one's off, sent at 1400 ms, is answered at 1480 ms: a first
  // tone asked for at 1410 ms waits for that too.
  control.TransmissionBegins(1100 * kMs);
  control.ToneStarts(1100 * kMs, 1300 * kMs);
  control.ToneStops(1100 * kMs, 1390 * kMs);
  control.TransmissionEnds(1100 * kMs);
  control.Tick(1200 * kMs);
  control.Answered(1201 * kMs, "RPRT 0");
  control.Tick(1400 * kMs);
  // 171 ms is reached this way: the off sent at 1400 is expected to be answered at 1480, the 100
  // ms lead follows, giving 1580, which is 170 ms after 1410, and the same 1 ms is added.
  EXPECT_EQ(control.FirstToneHoldNs(1410 * kMs, 0), 171 * kMs);
  EXPECT_EQ(control.FirstToneHoldNs(1410 * kMs, 200 * kMs), 0);
}

TEST(PttControl, SilentFromTailBeforeTheTimeOutAndAfterTheCut) {
  Control control(Config(10, 20, 150));
  control.Start(0);
  control.GuardStarted(0);
  control.Connected(0, 0);
  // No "T 1" has been sent, so no time-out is counting.
  EXPECT_EQ(control.SilentFromNs(), ptt::TimeoutRule::kNever);
  control.TransmissionBegins(0);
  control.ToneStarts(0, 20 * kMs);
  control.Tick(10 * kMs);  // T 1 sent: the count starts
  // The sound goes silent a tail before the cut: 10 + 150 = 160 for the cut, minus the tail of 20,
  // gives 140 ms.
  EXPECT_EQ(control.SilentFromNs(), (10 + 150 - 20) * kMs);
  control.Tick(160 * kMs);
  // Once the time-out has cut PTT at 160, the sound is silent from the start of the transmission,
  // and the next call shows no tone is held for PTT.
  EXPECT_EQ(control.SilentFromNs(), 0);
  EXPECT_EQ(control.FirstToneHoldNs(170 * kMs, 0), 0);
}

TEST(PttControl, AReleaseCountsOnlyWhenTheRigAnsweredItsOff) {
  // `bytes` is what the daemon sent back. `unanswered` counts the earlier commands whose answers
  // come first and must be skipped before the answer to "T 0" is read.
  const struct {
    const char* bytes;
    int unanswered;
    bool confirmed;
  } kRows[] = {
      {"RPRT 0\n", 0, true},
      {"", 0, false},
      {"RPRT -1\n", 0, false},
      {"RPRT 0", 0, false},            // cut short
      {"RPRT 0\n", 1, false},          // the earlier command's answer only
      {"RPRT 0\nRPRT 0\n", 1, true},
      {"0\nRPRT 0\n", 1, true},        // the rest of a line the worker had begun
      {"RPRT 0\nRPRT -1\n", 1, false},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.bytes);
    // The byte count is passed alongside the text, and only a complete "RPRT 0" line after the
    // skipped answers counts as confirmed. In the row "0\nRPRT 0\n", the first line counts as the
    // earlier command's answer.
    EXPECT_EQ(ptt::ReleaseConfirmed(row.bytes, std::string(row.bytes).size(), row.unanswered),
              row.confirmed);
  }
}

}  // namespace
