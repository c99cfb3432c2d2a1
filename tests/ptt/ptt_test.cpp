// The PTT module's shell against a fake rig daemon on a local socket and a
// guard of the tests' own (ptt_testing.h): the worker carries out what the
// control decides (its rules are tested in virtual time in
// ptt_control_test.cpp), the release at an ending with and without the rig's
// word, the window's line, and the guard program's loop. Every wait is for
// an event, bounded generously; nothing asserts how long anything took.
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

  explicit FakeDaemon(int port = 0, bool ipv6 = false) {
    listener_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    sockaddr_in6 address6{};
    address6.sin6_family = AF_INET6;
    address6.sin6_addr = in6addr_loopback;
    address6.sin6_port = htons(static_cast<std::uint16_t>(port));
    sockaddr* bound = ipv6 ? reinterpret_cast<sockaddr*>(&address6)
                           : reinterpret_cast<sockaddr*>(&address);
    socklen_t size = ipv6 ? sizeof address6 : sizeof address;
    if (bind(listener_, bound, size) != 0 || listen(listener_, 4) != 0) {
      ADD_FAILURE() << "the fake daemon cannot listen on port " << port;
      return;
    }
    getsockname(listener_, bound, &size);
    port_ = ntohs(ipv6 ? address6.sin6_port : address.sin_port);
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
  // The next `count` "T 0" are refused ("RPRT -1").
  void refuse_offs(int count) { refuse_offs_ = count; }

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
            if (answer_ == Answer::kError || (command == "T 0" && refuse_offs_-- > 0)) {
              reply = "RPRT -1\n";
            } else {
              ptt_ = command == "T 1";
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
  std::atomic<int> refuse_offs_{0};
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

// What the tests' guard was told so far.
std::string GuardHeard() {
  std::string heard;
  char bytes[64];
  ssize_t n;
  while ((n = recv(ptt::GuardEndForTesting(), bytes, sizeof bytes, MSG_DONTWAIT)) > 0)
    heard.append(bytes, static_cast<std::size_t>(n));
  return heard;
}

TEST_F(PttTest, OnBeforeTheFirstToneOffAfterTheLastAndTheGuardHearsOfBoth) {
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
  std::string heard;
  ASSERT_TRUE(FakeDaemon::WaitUntil([&] { return (heard += GuardHeard()).size() >= 2; }));
  EXPECT_EQ(heard, "10");
}

// The release on an ending: "T 0" at once; the guard hears that PTT is
// released only when the rig answered it, and otherwise the keyer says so
// (and the guard, seeing the keyer's end, sends its own).
TEST_F(PttTest, TheReleaseCountsOnlyWhenTheRigAnsweredIt) {
  const struct {
    const char* name;
    bool refused;
    std::string guard_heard;
    std::string told;
  } kRows[] = {
      {"answered", false, "1R", ""},
      {"refused", true, "1",
       "MARLIVOX: PTT: the rig daemon did not confirm the last 'T 0'; the guard process sends "
       "its own\n"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    ptt::ResetForTesting();
    FakeDaemon daemon;
    StartAgainst(daemon, /*lead_ms=*/10, /*tail_ms=*/100);
    const std::int64_t t0 = NowNs();
    ptt::TransmissionBegins();
    ptt::ToneStarts(t0 + 20 * kMs);  // a tone that is still sounding
    ASSERT_TRUE(daemon.WaitForCommands(2));
    ASSERT_TRUE(FakeDaemon::WaitUntil([] { return ptt::CurrentLink() == ptt::Link::kKeyed; }));
    if (row.refused) daemon.refuse_offs(1);
    testing::internal::CaptureStderr();
    ptt::ReleaseNow();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), row.told);
    // The daemon has read the off and the end of the connection by now.
    EXPECT_EQ(daemon.commands(), (std::vector<std::string>{"t", "T 1", "T 0"}));
    EXPECT_EQ(daemon.ptt(), row.refused);
    EXPECT_TRUE(daemon.WaitForClose(1));
    EXPECT_EQ(GuardHeard(), row.guard_heard);
  }
}

// A daemon that is not there: named as given to --ptt, said once, and keyed
// once it is there.
TEST_F(PttTest, AnAbsentDaemonIsToldAndTakenWhenItComes) {
  const struct {
    const char* host;
    bool ipv6;
    const char* named;
  } kRows[] = {{"127.0.0.1", false, "127.0.0.1"}, {"::1", true, "[::1]"}};
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.host);
    ptt::ResetForTesting();
    int port;
    {
      FakeDaemon placeholder(0, row.ipv6);  // a port that nobody listens on once it is gone
      port = placeholder.port();
    }
    testing::internal::CaptureStderr();
    ptt::Options options = OptionsFor(port, 10, 10);
    options.host = row.host;
    ptt::Start(options);
    ptt::TransmissionBegins();  // a second try, told no more
    ASSERT_TRUE(
        FakeDaemon::WaitUntil([] { return ptt::CurrentLink() == ptt::Link::kNotAnswering; }));
    Transmit({{20, 30}});
    const std::string where = std::string(row.named) + ":" + std::to_string(port);
    FakeDaemon daemon(port, row.ipv6);
    ptt::TransmissionBegins();
    ASSERT_TRUE(FakeDaemon::WaitUntil([] { return ptt::CurrentLink() == ptt::Link::kReady; }));
    const std::int64_t t0 = NowNs();
    ptt::ToneStarts(t0 + 40 * kMs);
    ptt::ToneStops(t0 + 50 * kMs);
    ptt::TransmissionEnds();
    ASSERT_TRUE(daemon.WaitForCommands(3));
    EXPECT_EQ(daemon.commands(), (std::vector<std::string>{"t", "T 1", "T 0"}));
    ASSERT_TRUE(FakeDaemon::WaitUntil([] { return ptt::CurrentLink() == ptt::Link::kReady; }));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "MARLIVOX: PTT: cannot connect to the rig daemon at " + where +
                  " (Connection refused); keying sound without PTT until it answers again\n"
                  "MARLIVOX: PTT: the rig daemon at " + where + " answers again\n");
  }
}

// A guard that ends while PTT is on: "T 0" at once, said, and a guard that
// could not start shows in the window's line.
TEST_F(PttTest, AGuardLostTurnsPttOffAndAGuardMissingShows) {
  FakeDaemon daemon;
  StartAgainst(daemon, /*lead_ms=*/10, /*tail_ms=*/10);
  testing::internal::CaptureStderr();
  ptt::TransmissionBegins();
  ptt::ToneStarts(NowNs() + 20 * kMs);  // a long carrier
  ASSERT_TRUE(FakeDaemon::WaitUntil([&] { return daemon.ptt(); }));
  ptt::FailGuardStartsForTesting("cannot start the guard process (test)");
  close(ptt::GuardEndForTesting());
  ASSERT_TRUE(FakeDaemon::WaitUntil([&] { return !daemon.ptt(); }));
  ASSERT_TRUE(FakeDaemon::WaitUntil([] { return ptt::CurrentLink() == ptt::Link::kNoGuard; }));
  ptt::ToneStops(NowNs());
  ptt::TransmissionEnds();
  Transmit({{20, 30}});  // tries a guard, which fails: no PTT
  ASSERT_TRUE(FakeDaemon::WaitUntil([] { return ptt::CurrentLink() == ptt::Link::kNoGuard; }));
  const std::string told = testing::internal::GetCapturedStderr();
  EXPECT_NE(told.find("the guard process that releases PTT should the keyer die has ended; PTT "
                      "off"),
            std::string::npos)
      << told;
  EXPECT_EQ(daemon.commands(), (std::vector<std::string>{"t", "T 1", "T 0", "t"}));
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
  ASSERT_TRUE(FakeDaemon::WaitUntil([] { return ptt::CurrentLink() == L::kReady; }));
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

// The guard, run here on a thread against a socket pair standing for the
// keyer: what it sends the daemon when the keyer's end closes, after what
// the keyer told it.
TEST(PttGuard, ReleasesPttWhenTheKeyerIsGoneUnlessTheKeyerDid) {
  const struct {
    const char* name;
    std::string told;
    std::vector<std::string> commands;
    int refused = 0;  // the first "T 0"s the daemon refuses
  } kCases[] = {
      {"the keyer gone without a word", "", {"t", "T 0"}},
      {"the keyer gone with PTT on", "1", {"t", "T 0"}},
      {"the keyer released PTT itself", "10R", {"t"}},
      {"PTT on again after a release", "R1", {"t", "T 0"}},
      // Until the rig confirms it: a new connection reads it off.
      {"its 'T 0' refused", "1", {"t", "T 0", "t"}, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeDaemon daemon;
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ptt::internal::GuardSpec spec{OptionsFor(daemon.port(), 10, 10), {}};
    daemon.refuse_offs(c.refused);
    std::thread guard([&] { ptt::internal::GuardLoop(pair[1], spec); });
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
  ptt::internal::GuardSpec spec{OptionsFor(daemon.port(), 10, 10, /*timeout_ms=*/50), {}};
  testing::internal::CaptureStderr();
  std::thread guard([&] { ptt::internal::GuardLoop(pair[1], spec); });
  ASSERT_TRUE(daemon.WaitForCommands(1));
  const std::int64_t on_at = NowNs();
  ASSERT_EQ(write(pair[0], "1", 1), 1);  // and the keyer says no more: it is stopped
  char word = 0;
  ASSERT_EQ(read(pair[0], &word, 1), 1);
  EXPECT_EQ(word, ptt::internal::kGuardCut);
  ASSERT_TRUE(daemon.WaitForCommands(2));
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
