// The PTT module against a fake rig daemon on a local socket: what it is
// sent, in which order, and no sooner than due; a tone that sounds nothing;
// a daemon that answers an error, hangs, is absent and comes back; the
// release at an ending. Nothing here asserts how long anything took: the
// fake records the monotonic time it read each command, and only "not before"
// is checked, which the worker guarantees by waiting.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/ptt/ptt.h"
#include "platform/ptt/ptt_internal.h"
#include "platform/ptt/ptt_testing.h"
#include "platform/ptt/ptt_timeout.h"

namespace {

namespace ptt = platform::ptt;
using platform::clock::NowNs;
constexpr std::int64_t kMs = 1'000'000;

// rigctld as far as PTT goes: "t" is answered with the PTT state, "T 1" and
// "T 0" with "RPRT 0" (or what `answer` says); one client at a time.
class FakeDaemon {
 public:
  enum class Answer { kOk, kError, kHangOnT };

  explicit FakeDaemon(int port = 0) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 4) != 0) {
      ADD_FAILURE() << "the fake daemon cannot listen on port " << port;
      return;
    }
    socklen_t size = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }

  ~FakeDaemon() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (client_ >= 0) shutdown(client_, SHUT_RDWR);
    }
    if (thread_.joinable()) thread_.join();
  }

  int port() const { return port_; }
  void set_answer(Answer answer) { answer_ = answer; }
  // "T 1" and "T 0" are answered this long after they were read (rigctld 4.5
  // takes some 50 ms).
  void set_delay_ms(int ms) { delay_ms_ = ms; }

  struct Seen {
    std::string command;
    std::int64_t at_ns;
  };
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  std::vector<std::string> commands() {
    std::vector<std::string> out;
    for (const Seen& s : seen()) out.push_back(s.command);
    return out;
  }
  int connections() const { return connections_; }
  int closed_by_client() const { return closed_; }
  bool ptt() const { return ptt_; }

  // Waits until `count` commands have come (a generous bound, for a test
  // that fails rather than hangs).
  bool WaitForCommands(std::size_t count) {
    return WaitUntil([&] { return seen().size() >= count; });
  }
  bool WaitForClose(int count) {
    return WaitUntil([&] { return closed_ >= count; });
  }
  template <typename F>
  static bool WaitUntil(F done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  void Serve() {
    while (!stopping_) {
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      ++connections_;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        client_ = client;
      }
      std::string inbox;
      char buffer[256];
      ssize_t n;
      while ((n = recv(client, buffer, sizeof buffer, 0)) > 0) {
        inbox.append(buffer, static_cast<std::size_t>(n));
        std::size_t newline;
        while ((newline = inbox.find('\n')) != std::string::npos) {
          const std::string command = inbox.substr(0, newline);
          inbox.erase(0, newline + 1);
          {
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back({command, NowNs()});
          }
          std::string reply;
          if (command == "t") {
            reply = ptt_ ? "1\n" : "0\n";
          } else if (command == "T 1" || command == "T 0") {
            if (answer_ == Answer::kHangOnT) continue;
            if (answer_ == Answer::kError) {
              reply = "RPRT -1\n";
            } else {
              ptt_ = command == "T 1";
              std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_.load()));
              reply = "RPRT 0\n";
            }
          } else {
            reply = "RPRT -4\n";
          }
          send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
      }
      ++closed_;  // an end, or a reset when answers were left unread
      {
        std::lock_guard<std::mutex> lock(mutex_);
        client_ = -1;
      }
      close(client);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
  int client_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<Answer> answer_{Answer::kOk};
  std::atomic<int> delay_ms_{0};
  std::atomic<int> connections_{0};
  std::atomic<int> closed_{0};
  std::atomic<bool> ptt_{false};
};

ptt::Options OptionsFor(int port, std::int64_t lead_ms, std::int64_t tail_ms,
                        std::int64_t timeout_ms = 300'000) {
  ptt::Options options;
  options.timeout_ms = timeout_ms;
  options.enabled = true;
  options.host = "127.0.0.1";
  options.port = std::to_string(port);
  options.lead_ms = lead_ms;
  options.tail_ms = tail_ms;
  return options;
}

class PttTest : public testing::Test {
 protected:
  void SetUp() override { ptt::ResetForTesting(); }
  void TearDown() override { ptt::ResetForTesting(); }

  // Starts against `daemon` and waits for the start-up question ("t").
  void StartAgainst(FakeDaemon& daemon, std::int64_t lead_ms = 30, std::int64_t tail_ms = 20,
                    std::int64_t timeout_ms = 300'000) {
    ptt::Start(OptionsFor(daemon.port(), lead_ms, tail_ms, timeout_ms));
    ASSERT_TRUE(daemon.WaitForCommands(1));
    ASSERT_EQ(daemon.commands().front(), "t");
  }

  // One transmission of tones heard at these (start, stop) offsets in ms
  // from now, all announced at once, as the sound output does ahead of time.
  static std::int64_t Transmit(std::vector<std::pair<int, int>> tones_ms) {
    const std::int64_t now = NowNs();
    ptt::TransmissionBegins();
    for (auto [start, stop] : tones_ms) {
      ptt::ToneStarts(now + start * kMs);
      ptt::ToneStops(now + stop * kMs);
    }
    ptt::TransmissionEnds();
    return now;
  }
};

TEST_F(PttTest, WithoutTheOptionNothingHappens) {
  FakeDaemon daemon;
  ptt::Start(ptt::Options{});
  EXPECT_FALSE(ptt::Active());
  Transmit({{0, 10}});
  EXPECT_EQ(ptt::FirstToneHoldNs(0), 0);
  ptt::ReleaseNow();
  EXPECT_EQ(daemon.connections(), 0);
}

TEST_F(PttTest, OnBeforeTheFirstToneOffAfterTheLast) {
  FakeDaemon daemon;
  StartAgainst(daemon, /*lead_ms=*/30, /*tail_ms=*/20);
  // Heard from 60 ms on: a carrier, a gap, two tones.
  const std::int64_t t0 = Transmit({{60, 160}, {170, 180}, {190, 220}});
  ASSERT_TRUE(daemon.WaitForCommands(3));
  const auto seen = daemon.seen();
  ASSERT_EQ(daemon.commands(), (std::vector<std::string>{"t", "T 1", "T 0"}));
  EXPECT_GE(seen[1].at_ns, t0 + (60 - 30) * kMs);
  EXPECT_GE(seen[2].at_ns, t0 + (220 + 20) * kMs);
  EXPECT_FALSE(daemon.ptt());
}

TEST_F(PttTest, OffDuringTheRunsPauseUnlessThePauseIsShorterThanLeadAndTail) {
  const struct {
    const char* name;
    int second_start_ms;  // the first transmission's tone is heard 40 to 60 ms
    std::vector<std::string> commands;
  } kCases[] = {
      {"a pause longer than tail and lead", 200, {"t", "T 1", "T 0", "T 1", "T 0"}},
      {"a pause within them: PTT stays on", 90, {"t", "T 1", "T 0"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ptt::ResetForTesting();
    FakeDaemon daemon;
    StartAgainst(daemon, /*lead_ms=*/20, /*tail_ms=*/20);
    const std::int64_t t0 = NowNs();
    ptt::TransmissionBegins();
    ptt::ToneStarts(t0 + 40 * kMs);
    ptt::ToneStops(t0 + 60 * kMs);
    ptt::TransmissionEnds();
    ptt::TransmissionBegins();
    ptt::ToneStarts(t0 + c.second_start_ms * kMs);
    ptt::ToneStops(t0 + (c.second_start_ms + 20) * kMs);
    ptt::TransmissionEnds();
    ASSERT_TRUE(daemon.WaitForCommands(c.commands.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(c.second_start_ms + 100));
    EXPECT_EQ(daemon.commands(), c.commands);
    const auto seen = daemon.seen();
    EXPECT_GE(seen.back().at_ns, t0 + (c.second_start_ms + 20 + 20) * kMs);
    EXPECT_FALSE(daemon.ptt());
  }
}

TEST_F(PttTest, ATransmissionThatSoundsNothingKeysNothing) {
  FakeDaemon daemon;
  StartAgainst(daemon, /*lead_ms=*/10, /*tail_ms=*/10);
  // Tones whose stop is heard at their start (a unit of 0), heard 100 ms
  // ahead, so that their requests are still waiting for their time.
  Transmit({{100, 100}, {110, 110}});
  // A transmission with no tone at all.
  Transmit({});
  // Then one that sounds: its commands are the first after the question.
  Transmit({{100, 120}});
  ASSERT_TRUE(daemon.WaitForCommands(3));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(daemon.commands(), (std::vector<std::string>{"t", "T 1", "T 0"}));
}

TEST_F(PttTest, AStopWithoutAStartEndsNoSound) {
  FakeDaemon daemon;
  StartAgainst(daemon, /*lead_ms=*/10, /*tail_ms=*/10);
  const std::int64_t t0 = NowNs();
  ptt::TransmissionBegins();
  ptt::ToneStarts(t0 + 20 * kMs);
  ptt::ToneStops(t0 + 30 * kMs);
  ptt::ToneStops(t0 + 900 * kMs);  // a tone the sound output could not start
  ptt::TransmissionEnds();
  // The next transmission is heard from 200 ms on: long after the first's
  // off (40 ms) but before the bogus stop's (910 ms), which would keep PTT
  // on from one to the other.
  ptt::TransmissionBegins();
  ptt::ToneStarts(t0 + 200 * kMs);
  ptt::ToneStops(t0 + 210 * kMs);
  ptt::TransmissionEnds();
  ASSERT_TRUE(daemon.WaitForCommands(5));
  EXPECT_EQ(daemon.commands(), (std::vector<std::string>{"t", "T 1", "T 0", "T 1", "T 0"}));
}

TEST_F(PttTest, HoldForTheFirstToneOnlyWhenTheDelayIsShorterThanTheLead) {
  FakeDaemon daemon;
  StartAgainst(daemon, /*lead_ms=*/100, /*tail_ms=*/10);
  EXPECT_EQ(ptt::FirstToneHoldNs(120 * kMs), 0);
  const std::int64_t hold = ptt::FirstToneHoldNs(40 * kMs);
  EXPECT_GE(hold, 60 * kMs);
  EXPECT_LE(hold, 62 * kMs);  // and the short grace in which a silent tone takes it back
  ptt::TransmissionBegins();
  ptt::ToneStarts(NowNs() + 40 * kMs + hold);
  EXPECT_EQ(ptt::FirstToneHoldNs(40 * kMs), 0);  // requested already
}

TEST_F(PttTest, ADaemonThatAnswersAnErrorIsToldOnceAndTriedAgain) {
  FakeDaemon daemon;
  StartAgainst(daemon);
  daemon.set_answer(FakeDaemon::Answer::kError);
  testing::internal::CaptureStderr();
  Transmit({{40, 50}});
  ASSERT_TRUE(daemon.WaitForCommands(3));  // t, T 1 refused, and T 0 after it
  ASSERT_TRUE(daemon.WaitForClose(1));
  Transmit({{40, 50}});
  ASSERT_TRUE(FakeDaemon::WaitUntil([&] { return daemon.connections() >= 2; }));
  ASSERT_TRUE(daemon.WaitForClose(2));
  const std::string told = testing::internal::GetCapturedStderr();
  EXPECT_EQ(told,
            "MARLIVOX: PTT: the rig daemon at 127.0.0.1:" + std::to_string(daemon.port()) +
                " answered 'RPRT -1' to 'T 1'; keying sound without PTT until it answers "
                "again\n");
  // The daemon answers again: so does PTT, and it says so.
  daemon.set_answer(FakeDaemon::Answer::kOk);
  testing::internal::CaptureStderr();
  Transmit({{40, 50}});
  ASSERT_TRUE(FakeDaemon::WaitUntil([&] { return daemon.commands().back() == "T 0" &&
                                                 daemon.connections() == 3 &&
                                                 daemon.seen().size() >= 9; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("answers again"), std::string::npos);
  const auto commands = daemon.commands();
  EXPECT_EQ(std::vector<std::string>(commands.end() - 3, commands.end()),
            (std::vector<std::string>{"t", "T 1", "T 0"}));
  EXPECT_FALSE(daemon.ptt());
}

TEST_F(PttTest, AHungDaemonHoldsOnlyTheWorkerAndGetsTheOffAfterTheOn) {
  FakeDaemon daemon;
  StartAgainst(daemon);
  daemon.set_answer(FakeDaemon::Answer::kHangOnT);
  testing::internal::CaptureStderr();
  // The keyer's calls return although nothing is answered.
  Transmit({{40, 50}});
  Transmit({{40, 50}});
  ASSERT_TRUE(daemon.WaitForClose(1));
  const std::string told = testing::internal::GetCapturedStderr();
  EXPECT_NE(told.find("did not answer 'T 1' within 200 ms"), std::string::npos) << told;
  // What the daemon read: the "on" it never answered is followed by an off.
  const auto commands = daemon.commands();
  ASSERT_GE(commands.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(commands.begin(), commands.begin() + 3),
            (std::vector<std::string>{"t", "T 1", "T 0"}));
  ptt::ReleaseNow();
}

TEST_F(PttTest, AnAbsentDaemonIsToldAndTakenWhenItComes) {
  int port;
  {
    FakeDaemon placeholder;  // a port that nobody listens on once it is gone
    port = placeholder.port();
  }
  testing::internal::CaptureStderr();
  ptt::Start(OptionsFor(port, 10, 10));
  ptt::TransmissionBegins();  // a second try, told no more
  Transmit({{20, 30}});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string told = testing::internal::GetCapturedStderr();
  EXPECT_EQ(told, "MARLIVOX: PTT: cannot connect to the rig daemon at 127.0.0.1:" +
                      std::to_string(port) +
                      " (Connection refused); keying sound without PTT until it answers "
                      "again\n");
  FakeDaemon daemon(port);
  Transmit({{40, 50}});
  ASSERT_TRUE(daemon.WaitForCommands(3));
  EXPECT_EQ(daemon.commands(), (std::vector<std::string>{"t", "T 1", "T 0"}));
}

TEST_F(PttTest, ReleaseSendsOffNowAndNothingAfterIt) {
  FakeDaemon daemon;
  StartAgainst(daemon, /*lead_ms=*/10, /*tail_ms=*/100);
  const std::int64_t t0 = NowNs();
  ptt::TransmissionBegins();
  ptt::ToneStarts(t0 + 20 * kMs);  // a tone that is still sounding
  ASSERT_TRUE(daemon.WaitForCommands(2));
  EXPECT_TRUE(daemon.ptt());
  ptt::ReleaseNow();
  // The daemon has read the off and the end of the connection by now.
  EXPECT_EQ(daemon.commands(), (std::vector<std::string>{"t", "T 1", "T 0"}));
  EXPECT_FALSE(daemon.ptt());
  EXPECT_TRUE(daemon.WaitForClose(1));
  // What the keyer asks afterwards goes nowhere.
  ptt::ToneStops(t0 + 30 * kMs);
  ptt::TransmissionEnds();
  Transmit({{10, 20}});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(daemon.commands().size(), 3u);
  EXPECT_EQ(daemon.connections(), 1);
}

TEST_F(PttTest, SoundLostTurnsPttOffUntilATone) {
  FakeDaemon daemon;
  StartAgainst(daemon, /*lead_ms=*/10, /*tail_ms=*/10);
  const std::int64_t t0 = NowNs();
  ptt::TransmissionBegins();
  ptt::ToneStarts(t0 + 20 * kMs);
  ptt::ToneStops(t0 + 30 * kMs);
  ptt::SoundLost();  // the next tone could not be started
  ASSERT_TRUE(daemon.WaitForCommands(3));
  EXPECT_EQ(daemon.commands(), (std::vector<std::string>{"t", "T 1", "T 0"}));
  EXPECT_GE(daemon.seen()[2].at_ns, t0 + 40 * kMs);
  // The sound is back for a tone: so is PTT, until the transmission ends.
  ptt::ToneStarts(NowNs() + 20 * kMs);
  ptt::ToneStops(NowNs() + 30 * kMs);
  ptt::TransmissionEnds();
  ASSERT_TRUE(daemon.WaitForCommands(5));
  EXPECT_EQ(daemon.commands(), (std::vector<std::string>{"t", "T 1", "T 0", "T 1", "T 0"}));
}

// What the window is told: the daemon answering, the transmitter keyed and
// let go, the daemon gone while the keyer idles, and back without a
// transmission to bring it.
std::mutex links_mutex;
std::vector<ptt::Link> links_told;

void RecordLink(ptt::Link link) {
  std::lock_guard<std::mutex> lock(links_mutex);
  links_told.push_back(link);
}

std::vector<ptt::Link> LinksTold() {
  std::lock_guard<std::mutex> lock(links_mutex);
  return links_told;
}

TEST_F(PttTest, TheLinkFollowsTheDaemonAndTheTransmitter) {
  using L = ptt::Link;
  links_told.clear();
  ptt::SetLinkListener(RecordLink);
  auto daemon = std::make_unique<FakeDaemon>();
  const int port = daemon->port();
  testing::internal::CaptureStderr();
  StartAgainst(*daemon);
  ASSERT_TRUE(FakeDaemon::WaitUntil([] { return ptt::CurrentLink() == L::kReady; }));
  EXPECT_EQ(ptt::DaemonAddress(), "127.0.0.1:" + std::to_string(port));

  Transmit({{40, 60}});
  ASSERT_TRUE(daemon->WaitForCommands(3));
  ASSERT_TRUE(FakeDaemon::WaitUntil([] { return LinksTold().size() >= 3; }));
  EXPECT_EQ(LinksTold(), (std::vector<L>{L::kReady, L::kKeyed, L::kReady}));

  daemon.reset();  // gone while the keyer idles: noticed at the next look
  ASSERT_TRUE(FakeDaemon::WaitUntil([] { return ptt::CurrentLink() == L::kNotAnswering; }));
  daemon = std::make_unique<FakeDaemon>(port);  // back: taken without a transmission
  ASSERT_TRUE(FakeDaemon::WaitUntil([] { return ptt::CurrentLink() == L::kReady; }));
  EXPECT_EQ(daemon->commands(), std::vector<std::string>{"t"});
  ptt::SetLinkListener(nullptr);
  const std::string told = testing::internal::GetCapturedStderr();
  EXPECT_NE(told.find("has gone away"), std::string::npos) << told;
  EXPECT_EQ(LinksTold(), (std::vector<L>{L::kReady, L::kKeyed, L::kReady, L::kNotAnswering,
                                          L::kReady}));
}

// The time-out's rules, in times of the test's own.
TEST(PttTimeoutRule, CountsWhilePttIsOnAndCutsTheRestOfTheTransmission) {
  constexpr std::int64_t kLimit = 300 * kMs;
  enum Step { kOn, kOff, kNext, kCheck };
  const struct {
    const char* name;
    std::vector<std::pair<Step, std::int64_t>> steps;  // what happens at which ms
    std::int64_t runs_out_at_ms;                        // -1: never
  } kCases[] = {
      {"on for longer than the limit", {{kOn, 0}}, 300},
      {"off before the limit", {{kOn, 0}, {kOff, 299}}, -1},
      {"off and on again counts anew", {{kOn, 0}, {kOff, 200}, {kOn, 250}}, 550},
      // PTT kept on across a short pause of a Run: the count goes on.
      {"on across the next transmission", {{kOn, 0}, {kNext, 200}, {kOn, 210}}, 300},
      {"a second on while on changes nothing", {{kOn, 0}, {kOn, 100}}, 300},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ptt::TimeoutRule rule;
    rule.limit_ns = kLimit;
    for (auto [step, ms] : c.steps) {
      if (step == kOn) {
        EXPECT_TRUE(rule.AllowOn(ms * kMs));
      }
      if (step == kOff) rule.Off();
      if (step == kNext) rule.NextTransmission();
    }
    if (c.runs_out_at_ms < 0) {
      EXPECT_EQ(rule.DeadlineNs(), ptt::TimeoutRule::kNever);
      EXPECT_FALSE(rule.RunsOut(10'000 * kMs));
      continue;
    }
    EXPECT_EQ(rule.DeadlineNs(), c.runs_out_at_ms * kMs);
    EXPECT_FALSE(rule.RunsOut(c.runs_out_at_ms * kMs - 1));
    EXPECT_TRUE(rule.RunsOut(c.runs_out_at_ms * kMs));
    EXPECT_FALSE(rule.RunsOut(c.runs_out_at_ms * kMs + 1));  // once
    // The rest of the transmission keys nothing; the next keys and counts anew.
    EXPECT_FALSE(rule.AllowOn(c.runs_out_at_ms * kMs + 10));
    EXPECT_EQ(rule.DeadlineNs(), ptt::TimeoutRule::kNever);
    rule.NextTransmission();
    EXPECT_TRUE(rule.AllowOn(5'000 * kMs));
    EXPECT_EQ(rule.DeadlineNs(), 5'000 * kMs + kLimit);
  }
}

TEST_F(PttTest, TheTimeOutCutsPttSilencesTheTransmissionAndTheNextKeysAgain) {
  FakeDaemon daemon;
  StartAgainst(daemon, /*lead_ms=*/10, /*tail_ms=*/10, /*timeout_ms=*/150);
  EXPECT_EQ(ptt::SilentFromNs(), ptt::TimeoutRule::kNever);
  testing::internal::CaptureStderr();
  // A carrier far longer than the time-out.
  const std::int64_t t0 = NowNs();
  ptt::TransmissionBegins();
  ptt::ToneStarts(t0 + 20 * kMs);
  ASSERT_TRUE(daemon.WaitForCommands(2));
  // While on: silent from `tail` before the cut.
  const std::int64_t silent_from = ptt::SilentFromNs();
  EXPECT_LE(silent_from, daemon.seen()[1].at_ns + (150 - 10) * kMs);
  EXPECT_GE(silent_from, t0 + (150 - 10) * kMs);
  ASSERT_TRUE(daemon.WaitForCommands(3));
  EXPECT_EQ(daemon.commands(), (std::vector<std::string>{"t", "T 1", "T 0"}));
  EXPECT_GE(daemon.seen()[2].at_ns, daemon.seen()[1].at_ns + 150 * kMs);
  EXPECT_FALSE(daemon.ptt());
  EXPECT_EQ(ptt::SilentFromNs(), 0);
  // The rest of the transmission keys nothing.
  ptt::ToneStops(NowNs() + 10'000 * kMs);
  ptt::ToneStarts(NowNs() + 10'010 * kMs);
  EXPECT_EQ(ptt::FirstToneHoldNs(0), 0);
  ptt::ToneStops(NowNs() + 10'020 * kMs);
  ptt::TransmissionEnds();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "MARLIVOX: PTT: PTT was on for 1 s, its time-out (--ptt-timeout): PTT off, the rest "
            "of this transmission silent\n");
  // The next transmission keys normally again.
  Transmit({{20, 40}});
  EXPECT_EQ(ptt::SilentFromNs(), ptt::TimeoutRule::kNever);
  ASSERT_TRUE(daemon.WaitForCommands(5));
  EXPECT_EQ(daemon.commands(), (std::vector<std::string>{"t", "T 1", "T 0", "T 1", "T 0"}));
}

TEST_F(PttTest, ADaemonThatGoesAwayInATransmissionIsKeyedAgainOnceItAnswers) {
  auto daemon = std::make_unique<FakeDaemon>();
  const int port = daemon->port();
  StartAgainst(*daemon, /*lead_ms=*/10, /*tail_ms=*/10);
  testing::internal::CaptureStderr();
  const std::int64_t t0 = NowNs();
  ptt::TransmissionBegins();
  ptt::ToneStarts(t0 + 20 * kMs);  // a long carrier
  ASSERT_TRUE(daemon->WaitForCommands(2));
  daemon.reset();  // the daemon goes away with PTT on
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  daemon = std::make_unique<FakeDaemon>(port);  // and comes back
  ASSERT_TRUE(daemon->WaitForCommands(2));
  EXPECT_EQ(daemon->commands(), (std::vector<std::string>{"t", "T 1"}));
  EXPECT_TRUE(daemon->ptt());
  ptt::ToneStops(NowNs());
  ptt::TransmissionEnds();
  ASSERT_TRUE(daemon->WaitForCommands(3));
  EXPECT_FALSE(daemon->ptt());
  const std::string where = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "MARLIVOX: PTT: the rig daemon at " + where +
                " has gone away; keying sound without PTT until it answers again\n"
                "MARLIVOX: PTT: the rig daemon at " + where + " answers again\n");
}

TEST_F(PttTest, AnIpv6DaemonIsNamedInBrackets) {
  int port;
  {
    FakeDaemon placeholder;
    port = placeholder.port();
  }
  testing::internal::CaptureStderr();
  ptt::Options options = OptionsFor(port, 10, 10);
  options.host = "::1";
  ptt::Start(options);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string told = testing::internal::GetCapturedStderr();
  EXPECT_EQ(told.rfind("MARLIVOX: PTT: cannot connect to the rig daemon at [::1]:" +
                           std::to_string(port) + " (", 0),
            0u)
      << told;
}

// The daemon answers "T 1" and "T 0" 100 ms late each: once it has answered
// an off, the keyer knows it.
class PttSlowDaemonTest : public PttTest {
 protected:
  void SetUp() override {
    PttTest::SetUp();
    daemon_.set_delay_ms(100);
  }
  void StartAndLearn(std::int64_t lead_ms, std::int64_t tail_ms) {
    StartAgainst(daemon_, lead_ms, tail_ms);
    Transmit({{10, 20}});
    ASSERT_TRUE(daemon_.WaitForCommands(3));
    ASSERT_TRUE(FakeDaemon::WaitUntil([&] { return NowNs() > daemon_.seen()[2].at_ns + 120 * kMs; }));
  }
  // A busy machine may hold the fake's answer past the keyer's reply time-out
  // (twice its delay): the keyer then drops the connection and the test's
  // premise is gone.
  bool Reconnected() { return daemon_.connections() != 1; }
  FakeDaemon daemon_;
};

// A long tail, and the next transmission soon after it: its on would come
// before the daemon could have answered the off.
TEST_F(PttSlowDaemonTest, PttStaysOnWhenTheDaemonCouldNotCarryOutTheOffBeforeTheNextOn) {
  StartAndLearn(/*lead_ms=*/50, /*tail_ms=*/400);
  const std::int64_t t0 = NowNs();
  ptt::TransmissionBegins();
  ptt::ToneStarts(t0 + 100 * kMs);
  ptt::ToneStops(t0 + 120 * kMs);
  ptt::TransmissionEnds();  // off due at 520 ms
  // Once the on is answered (at about 150 ms), the second transmission,
  // heard from 660 ms: its on (610 ms) comes before the off (520 ms) can
  // have been answered (620 ms).
  ASSERT_TRUE(daemon_.WaitForCommands(4));
  if (Reconnected()) GTEST_SKIP() << "the fake daemon answered too late on this busy machine";
  ASSERT_TRUE(FakeDaemon::WaitUntil([&] { return NowNs() > daemon_.seen()[3].at_ns + 120 * kMs; }));
  ASSERT_LT(NowNs(), t0 + 500 * kMs) << "too slow a machine for this test";
  ptt::TransmissionBegins();
  ptt::ToneStarts(t0 + 660 * kMs);
  ptt::ToneStops(t0 + 680 * kMs);
  ptt::TransmissionEnds();
  ASSERT_TRUE(daemon_.WaitForCommands(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (Reconnected()) GTEST_SKIP() << "the fake daemon answered too late on this busy machine";
  EXPECT_EQ(daemon_.commands(), (std::vector<std::string>{"t", "T 1", "T 0", "T 1", "T 0"}));
  EXPECT_GE(daemon_.seen()[4].at_ns, t0 + (680 + 400) * kMs);
}

TEST_F(PttSlowDaemonTest, TheFirstToneWaitsForTheDaemonToAnswerTheOffBeforeIt) {
  StartAndLearn(/*lead_ms=*/10, /*tail_ms=*/10);
  Transmit({{20, 30}});
  ASSERT_TRUE(daemon_.WaitForCommands(5));  // the off: answered 100 ms after it was read
  if (Reconnected()) GTEST_SKIP() << "the fake daemon answered too late on this busy machine";
  const std::int64_t answered_at = daemon_.seen()[4].at_ns + 100 * kMs;
  const std::int64_t now = NowNs();
  const std::int64_t hold = ptt::FirstToneHoldNs(0);
  ASSERT_LT(now, answered_at) << "too slow a machine for this test";
  // The daemon's answer time is the last off's: a little leeway.
  EXPECT_GE(hold, answered_at - now + 10 * kMs - 20 * kMs) << "held " << hold / kMs << " ms";
  ptt::TransmissionBegins();
  ptt::ToneStarts(now + hold);
  ptt::ToneStops(now + hold + 10 * kMs);
  ptt::TransmissionEnds();
  ASSERT_TRUE(daemon_.WaitForCommands(7));
  if (Reconnected()) GTEST_SKIP() << "the fake daemon answered too late on this busy machine";
  EXPECT_EQ(daemon_.commands(),
            (std::vector<std::string>{"t", "T 1", "T 0", "T 1", "T 0", "T 1", "T 0"}));
}

// The guard, run here on a thread against a socket pair standing for the
// keyer: what it sends the daemon when the keyer's end closes, after what
// the keyer told it.
TEST(PttGuard, ReleasesPttWhenTheKeyerIsGoneUnlessTheKeyerDid) {
  const struct {
    const char* name;
    std::string told;
    std::vector<std::string> commands;
  } kCases[] = {
      {"the keyer gone without a word", "", {"t", "T 0"}},
      {"the keyer gone with PTT on", "1", {"t", "T 0"}},
      {"the keyer released PTT itself", "10R", {"t"}},
      {"PTT on again after a release", "R1", {"t", "T 0"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeDaemon daemon;
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ptt::Options options = OptionsFor(daemon.port(), 10, 10);
    std::thread guard([&] { ptt::internal::GuardLoop(pair[1], options); });
    ASSERT_TRUE(daemon.WaitForCommands(1));
    if (!c.told.empty()) {
      ASSERT_EQ(write(pair[0], c.told.data(), c.told.size()), ssize_t(c.told.size()));
    }
    close(pair[0]);
    guard.join();  // it ends by itself
    close(pair[1]);
    EXPECT_EQ(daemon.commands(), c.commands);
    EXPECT_FALSE(daemon.ptt());
  }
}

TEST(PttGuard, CutsPttOnTheTimeOutAndTellsTheKeyer) {
  FakeDaemon daemon;
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ptt::Options options = OptionsFor(daemon.port(), 10, 10, /*timeout_ms=*/50);
  testing::internal::CaptureStderr();
  std::thread guard([&] { ptt::internal::GuardLoop(pair[1], options); });
  ASSERT_TRUE(daemon.WaitForCommands(1));
  const std::int64_t on_at = NowNs();
  ASSERT_EQ(write(pair[0], "1", 1), 1);  // and the keyer says no more: it is stopped
  char word = 0;
  ASSERT_EQ(read(pair[0], &word, 1), 1);
  EXPECT_EQ(word, ptt::internal::kGuardCut);
  EXPECT_EQ(daemon.commands(), (std::vector<std::string>{"t", "T 0"}));
  EXPECT_GE(daemon.seen()[1].at_ns, on_at + 50 * kMs + ptt::internal::kGuardTimeoutMarginNs);
  close(pair[0]);
  guard.join();
  close(pair[1]);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "MARLIVOX: PTT: PTT was on for 1 s, its time-out (--ptt-timeout): PTT off, the rest "
            "of this transmission silent\n");
}

}  // namespace
