// The command line's parser, read from the table of options: every option's
// values and refusals (one line each, naming the option), what the options
// decide together, and --help made from the table.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "options/options.h"

namespace {

namespace ptt = platform::ptt;
using options::Action;

// The parser's verdict on `args` (after the program's name), checked against
// the action expected and, for a refusal, a part of its one-line message.
struct Parsed {
  // The parser's verdict for the case; callers compare the option fields only when this is kRun.
  Action action;
  // Filled in by options::Parse. For refusals, help and version its contents are never compared.
  options::Options options;
};

// Gives SCOPED_TRACE the case's arguments, so a failing expectation names its command line. Each
// argument is followed by a space; for example, {"--ptt", "h:1"} becomes "--ptt h:1 ".
std::string Joined(const std::vector<const char*>& args) {
  std::string joined;
  for (const char* a : args) joined += std::string(a) + " ";
  return joined;
}

// Runs the real parser on `args` and expects `expected`. Only a refusal has its message checked:
// the message must contain `error_part` and fit on one line. An empty `error_part` matches any
// message, because std::string::find of an empty string returns 0.
Parsed Parse(const std::vector<const char*>& args, Action expected,
             const std::string& error_part) {
  Parsed parsed;
  std::string error;
  // The braced iterator range builds the vector of std::string that options::Parse takes,
  // converting each const char* in turn.
  parsed.action = options::Parse({args.begin(), args.end()}, parsed.options, error);
  EXPECT_EQ(parsed.action, expected);
  // The message is checked only on kExitError. On kRun, kHelp or kVersion, whatever `error` holds
  // is ignored.
  if (parsed.action == Action::kExitError) {
    EXPECT_NE(error.find(error_part), std::string::npos) << error;
    // A refusal is printed as a single line, so a newline anywhere in the message fails the case.
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
  return parsed;
}

// Each row gives the arguments, the expected action and, for kRun, the PTT settings the parser
// must store. A refusal row's zeros and empty strings are never compared.
TEST(PttOptions, CommandLine) {
  const struct {
    std::vector<const char*> args;
    Action action;
    bool enabled;
    std::string host, port;
    std::int64_t lead_ms, tail_ms;
    std::string error;  // a part of the line printed
    // Rows that omit this expect the default of 300 seconds. A given --ptt-timeout is stored in
    // milliseconds, so 1 gives 1'000 and 3600 gives 3'600'000. A leading zero in the port is
    // dropped ("04532" keeps "4532"), but "00000" is refused as port 0.
    std::int64_t timeout_ms = 300'000;
  } kCases[] = {
      {{}, Action::kRun, false, "", "", 100, 50, ""},
      {{"--ptt", "localhost:4532"}, Action::kRun, true, "localhost", "4532", 100, 50, ""},
      {{"--ptt=127.0.0.1:4600", "--ptt-lead", "0", "--ptt-tail=250"}, Action::kRun, true,
       "127.0.0.1", "4600", 0, 250, ""},
      {{"--ptt", "[::1]:4532"}, Action::kRun, true, "::1", "4532", 100, 50, ""},
      {{"--ptt", "localhost:04532"}, Action::kRun, true, "localhost", "4532", 100, 50, ""},
      {{"--ptt", "h:1", "--ptt-timeout", "1"}, Action::kRun, true, "h", "1", 100, 50, "",
       1'000},
      {{"--ptt=h:1", "--ptt-timeout=3600"}, Action::kRun, true, "h", "1", 100, 50, "",
       3'600'000},
      {{"--ptt", "h:1", "--ptt-timeout", "0"}, Action::kExitError, false, "", "", 0, 0,
       "--ptt-timeout needs whole seconds from 1 to 3600, not '0'"},
      {{"--ptt", "h:1", "--ptt-timeout", "3601"}, Action::kExitError, false, "", "", 0, 0,
       "--ptt-timeout needs whole seconds"},
      {{"--ptt", "h:1", "--ptt-timeout", "1.5"}, Action::kExitError, false, "", "", 0, 0,
       "--ptt-timeout needs whole seconds"},
      {{"--ptt-timeout", "20"}, Action::kExitError, false, "", "", 0, 0, "goes with --ptt"},
      {{"--ptt", "h:1", "--ptt", "h:1"}, Action::kExitError, false, "", "", 0, 0,
       "--ptt is given twice"},
      {{"--ptt", "host:00000"}, Action::kExitError, false, "", "", 0, 0, "HOST:PORT"},
      {{"--help"}, Action::kHelp, false, "", "", 100, 50, ""},
      {{"--ptt", "localhost:4532", "-h"}, Action::kHelp, true, "", "", 100, 50, ""},
      {{"--ptt"}, Action::kExitError, false, "", "", 0, 0, "--ptt needs a value"},
      {{"--ptt", "localhost"}, Action::kExitError, false, "", "", 0, 0, "HOST:PORT"},
      {{"--ptt", "::1:4532"}, Action::kExitError, false, "", "", 0, 0, "HOST:PORT"},
      {{"--ptt", ":4532"}, Action::kExitError, false, "", "", 0, 0, "HOST:PORT"},
      {{"--ptt", "host:0"}, Action::kExitError, false, "", "", 0, 0, "HOST:PORT"},
      {{"--ptt", "host:65536"}, Action::kExitError, false, "", "", 0, 0, "HOST:PORT"},
      {{"--ptt", "host:45x"}, Action::kExitError, false, "", "", 0, 0, "HOST:PORT"},
      {{"--ptt", "h:1", "--ptt-lead", "-5"}, Action::kExitError, false, "", "", 0, 0,
       "--ptt-lead needs whole milliseconds from 0 to 10000, not '-5'"},
      {{"--ptt", "h:1", "--ptt-tail", "10001"}, Action::kExitError, false, "", "", 0, 0,
       "--ptt-tail needs whole milliseconds"},
      {{"--ptt-lead", "20"}, Action::kExitError, false, "", "", 0, 0, "goes with --ptt"},
      {{"--verbose"}, Action::kExitError, false, "", "", 0, 0,
       "unknown option '--verbose'"},
      {{"localhost:4532"}, Action::kExitError, false, "", "", 0, 0, "unknown option"},
  };
  // Each row is parsed on its own into a fresh Options inside Parse, so no row's settings leak
  // into the next.
  for (const auto& c : kCases) {
    SCOPED_TRACE(Joined(c.args));
    const Parsed parsed = Parse(c.args, c.action, c.error);
    // Only the PTT part of the parsed options is checked here. The sound and start parts have
    // their own tests below.
    const ptt::Options& options = parsed.options.ptt;
    // The kHelp row that also gives --ptt expects enabled true, but that is never checked, because
    // help rows skip this block.
    if (parsed.action == Action::kRun) {
      EXPECT_EQ(options.enabled, c.enabled);
      EXPECT_EQ(options.host, c.host);
      EXPECT_EQ(options.port, c.port);
      EXPECT_EQ(options.lead_ms, c.lead_ms);
      EXPECT_EQ(options.tail_ms, c.tail_ms);
      EXPECT_EQ(options.timeout_ms, c.timeout_ms);
    }
  }
  // The usage text must name --ptt with its value's form; the Help test below pins the whole text.
  EXPECT_NE(options::UsageText().find("--ptt HOST:PORT"), std::string::npos);
}

// The options that end the keyer, and one given a value it does not take.
TEST(Options, ThoseThatEndTheKeyer) {
  // The rows fix how ending options meet other options. --version placed before an unknown option
  // still gives kVersion. An unknown option placed before --help is refused. --ptt-lead next to
  // --list-outputs is still refused for lacking --ptt. A value glued with '=' onto a switch is
  // refused.
  const struct {
    std::vector<const char*> args;
    Action action;
    std::string error;
  } kCases[] = {
      {{"--version"}, Action::kVersion, ""},
      {{"--ptt", "h:1", "--version", "--bogus"}, Action::kVersion, ""},
      {{"--bogus", "--help"}, Action::kExitError, "unknown option '--bogus'"},
      {{"--list-outputs", "--ptt-lead", "5"}, Action::kExitError, "goes with --ptt"},
      {{"--list-outputs=yes"}, Action::kExitError, "--list-outputs takes no value"},
      {{"--help=1"}, Action::kExitError, "--help takes no value"},
  };
  // Everything checked here happens inside Parse, so its result is not kept.
  for (const auto& c : kCases) {
    SCOPED_TRACE(Joined(c.args));
    Parse(c.args, c.action, c.error);
  }
}

// The table's own rules: a name once; an option that goes with another names
// one that is there and has an example value (the options file checks such
// a line beside it); an option with a value takes it; one without either ends
// the keyer, and then only from the command line, or is a switch that is kept.
TEST(Options, TheTableHoldsTogether) {
  // Holds every name and alias seen so far across all rows, so a clash between two different rows
  // is caught too.
  std::vector<std::string_view> names;
  for (const options::Row& row : options::Rows()) {
    SCOPED_TRACE(row.name);
    // A row without an alias has an empty `alias`, which is skipped rather than counted as a name.
    for (std::string_view name : {row.name, row.alias}) {
      if (name.empty()) continue;
      // Every name and alias appears only once across the whole table.
      EXPECT_EQ(std::count(names.begin(), names.end(), name), 0);
      names.push_back(name);
      // Lookup by name or by alias must return the address of this very row, not an equal copy.
      EXPECT_EQ(options::FindRow(name), &row);
    }
    // Every row needs help text, since --help is built from the table.
    EXPECT_FALSE(row.help.empty());
    if (!row.goes_with.empty()) {
      const options::Row* partner = options::FindRow(row.goes_with);
      // ASSERT ends the test here if the partner is not found, because the next line reads through
      // the pointer.
      ASSERT_NE(partner, nullptr);
      EXPECT_FALSE(partner->example.empty());
      std::string error;
      options::Options parsed;
      // The partner's example value, parsed alone after the partner's name, must give kRun. This
      // proves that the example shown beside a dependent option is itself accepted.
      EXPECT_EQ(options::Parse({std::string(partner->name), std::string(partner->example)},
                               parsed, error),
                Action::kRun)
          << error;
    }
    // For a row without a value, EXPECT_NE on two bools means exactly one must hold: either the
    // row ends the keyer and has no `take`, or it keeps running and has a `take` that records the
    // switch.
    if (row.value.empty()) {
      EXPECT_NE(row.action != Action::kRun, row.take != nullptr);
      if (row.action != Action::kRun) {
        // An option that ends the keyer may only be given on the command line, never from the
        // options file.
        EXPECT_EQ(row.where, options::Where::kCommandLineOnly);
      }
    } else {
      // A row with a value must have a `take` to store it and must not end the keyer.
      EXPECT_NE(row.take, nullptr);
      EXPECT_EQ(row.action, Action::kRun);
    }
  }
  // An unknown name gives nullptr, which is how the parser tells an unknown option apart.
  EXPECT_EQ(options::FindRow("--no-such-option"), nullptr);
}

// --help, made from the table: the synopsis keeps what goes together on one
// line or together on the next, and every option's lines stand in one column.
TEST(Options, Help) {
  // The whole text is compared byte for byte, so any change to a row's help, value form or order
  // changes this string. Synopsis lines continue under the column after "Usage: marlivox ", and
  // --ptt-timeout sits one column further in, inside --ptt's bracket. Help text starts at column
  // 19, and an option too long for that column puts its text on the next line.
  EXPECT_EQ(options::UsageText(),
            "Usage: marlivox [--ptt HOST:PORT [--ptt-lead MS] [--ptt-tail MS]\n"
            "                 [--ptt-timeout SECONDS]]\n"
            "                [--ptt-line PORT[:RTS|:DTR]]\n"
            "                [--key-line PORT[:DTR|:RTS]] [--rise-ms MS] [--level DB]\n"
            "                [--output NAME] [--run] [--no-window]\n"
            "                [--render FILE.wav] [--list-outputs]\n"
            "A Morse-code keyer; the message, speed and tone are set in its window.\n"
            "\n"
            "  --ptt HOST:PORT  key the transmitter's push-to-talk through hamlib's\n"
            "                   rig daemon rigctld at HOST:PORT (its default port is\n"
            "                   4532), around every transmission of Test and Run\n"
            "  --ptt-line PORT[:RTS|:DTR]\n"
            "                   key push-to-talk on the serial port's RTS (the default)\n"
            "                   or DTR line instead of through a rig daemon, with the\n"
            "                   same lead, tail and time-out; one port serves both\n"
            "                   lines. Not together with --ptt\n"
            "  --key-line PORT[:DTR|:RTS]\n"
            "                   key a CW transmitter on the serial port's DTR (the\n"
            "                   default) or RTS line, in step with every tone heard;\n"
            "                   the sound plays on as the sidetone. PORT is best given\n"
            "                   by its stable name under /dev/serial/by-id/ (the user\n"
            "                   must be in the group 'dialout')\n"
            "  --ptt-lead MS    PTT goes on MS milliseconds before the first sound of a\n"
            "                   transmission is heard (default 100, at most 10000)\n"
            "  --ptt-tail MS    and off MS milliseconds after its last tone is heard\n"
            "                   (default 50, at most 10000)\n"
            "  --ptt-timeout SECONDS\n"
            "                   no transmission keys PTT longer, nor holds the key\n"
            "                   line down or the PTT line on: then they go off and the\n"
            "                   rest of it is silent (default 300, 1 to 3600). A guard\n"
            "                   process turns PTT and both serial lines off also when\n"
            "                   the keyer is killed, crashes or hangs\n"
            "  --rise-ms MS     every tone rises and falls smoothly over MS milliseconds,\n"
            "                   half way at its scheduled edges, so that a keyed\n"
            "                   transmitter sends no key clicks (0 to 20; default 0,\n"
            "                   square edges, or 5 with --ptt or --ptt-line)\n"
            "  --level DB       the tone's peak, DB decibels below full scale (whole\n"
            "                   decibels, 0 down to -40; default 0), so that a\n"
            "                   transmitter's ALC is not overdriven\n"
            "  --output NAME    send the sound to the output NAME (a PulseAudio or\n"
            "                   PipeWire sink, such as the transmitter's sound card)\n"
            "                   rather than the default one\n"
            "  --run            start a Run once the window is up, as a click on \"Kör\"\n"
            "                   would, with the fields as loaded\n"
            "  --no-window      with --run: key the Run without a window or display, from\n"
            "                   marlivox.cnf in the working directory; one line on\n"
            "                   standard output for each change of the status and each\n"
            "                   transmission; end after the last one\n"
            "  --render FILE.wav\n"
            "                   write what a Test would key (the carrier, its pause and\n"
            "                   the message) to FILE.wav, 48000 Hz mono 24-bit, and end:\n"
            "                   no window, no sound, no PTT\n"
            "  --list-outputs   print the names that --output takes and end\n"
            "  --help           print this and end\n"
            "  --version        print the name and version and end\n"
            "\n"
            "Options are also read from ${XDG_CONFIG_HOME:-~/.config}/marlivox/options,\n"
            "one a line as on the command line (such as --ptt localhost:4532); the\n"
            "command line wins. The window's settings are kept in marlivox.cnf in the\n"
            "directory the keyer is started in.\n");
}

// Rows for --rise-ms and --output. The list of outputs is checked only for its action.
TEST(SoundOptions, CommandLine) {
  // The slopes default to square edges, and to 5 ms once a transmitter is
  // keyed through --ptt.
  const struct {
    std::vector<const char*> args;
    Action action;
    int rise_ms;
    std::string output;
    // "--rise-ms=" reaches the number check with an empty value, so it gets the range message. A
    // bare "--rise-ms" gets "needs a value". "--output=" gets its own "needs the name". An
    // explicit "--rise-ms 0" with --ptt overrides the default of 5.
    std::string error;  // a part of the line printed
  } kCases[] = {
      {{}, Action::kRun, 0, "", ""},
      {{"--ptt", "localhost:4532"}, Action::kRun, 5, "", ""},
      {{"--ptt", "localhost:4532", "--rise-ms", "0"}, Action::kRun, 0, "", ""},
      {{"--rise-ms=20", "--output", "alsa_output.usb-radio"}, Action::kRun, 20,
       "alsa_output.usb-radio", ""},
      {{"--output=radio sink"}, Action::kRun, 0, "radio sink", ""},
      {{"--list-outputs"}, Action::kListOutputs, 0, "", ""},
      {{"--rise-ms", "21"}, Action::kExitError, 0, "",
       "--rise-ms needs whole milliseconds from 0 to 20, not '21'"},
      {{"--rise-ms", "-1"}, Action::kExitError, 0, "", "not '-1'"},
      {{"--rise-ms", "2.5"}, Action::kExitError, 0, "", "not '2.5'"},
      {{"--rise-ms="}, Action::kExitError, 0, "", "--rise-ms needs whole milliseconds"},
      {{"--rise-ms"}, Action::kExitError, 0, "", "--rise-ms needs a value"},
      {{"--output"}, Action::kExitError, 0, "", "--output needs a value"},
      {{"--output="}, Action::kExitError, 0, "", "--output needs the name"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(Joined(c.args));
    const Parsed parsed = Parse(c.args, c.action, c.error);
    // The sound part of the parsed options; the start and PTT parts are not looked at here.
    const platform::sdl::SoundOptions& options = parsed.options.sound;
    if (parsed.action == Action::kRun) {
      EXPECT_EQ(options.rise_ms, c.rise_ms);
      EXPECT_EQ(options.output, c.output);
    }
  }
  // Each option's synopsis entry, with its value form, must appear in the usage text.
  for (const char* option : {"--rise-ms MS", "--output NAME", "--list-outputs"})
    EXPECT_NE(options::UsageText().find(option), std::string::npos) << option;
}

// How the keyer starts (--run, --no-window, --render) and the tone's level.
TEST(StartOptions, CommandLine) {
  // Rows for --run, --no-window and --render, together with --level. --no-window needs --run even
  // when --render is given. --render is refused together with --run. --help still wins over a
  // --no-window that lacks --run.
  const struct {
    std::vector<const char*> args;
    Action action;
    bool run, no_window;
    std::string render;
    int level_db;
    std::string error;  // a part of the line printed
  } kCases[] = {
      {{}, Action::kRun, false, false, "", 0, ""},
      {{"--run"}, Action::kRun, true, false, "", 0, ""},
      {{"--no-window", "--run", "--level", "-6"}, Action::kRun, true, true, "", -6, ""},
      {{"--render", "id.wav", "--level=-40"}, Action::kRun, false, false, "id.wav", -40, ""},
      {{"--render=a b.wav", "--level", "0"}, Action::kRun, false, false, "a b.wav", 0, ""},
      {{"--no-window"}, Action::kExitError, false, false, "", 0, "--no-window goes with --run"},
      {{"--no-window", "--render", "x.wav"}, Action::kExitError, false, false, "", 0,
       "--no-window goes with --run"},
      {{"--run", "--render", "x.wav"}, Action::kExitError, false, false, "", 0,
       "does not go with --run"},
      {{"--run=1"}, Action::kExitError, false, false, "", 0, "--run takes no value"},
      {{"--render"}, Action::kExitError, false, false, "", 0, "--render needs a value"},
      {{"--render="}, Action::kExitError, false, false, "", 0, "--render needs the name"},
      {{"--no-window", "--help"}, Action::kHelp, false, false, "", 0, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(Joined(c.args));
    const Parsed parsed = Parse(c.args, c.action, c.error);
    // Only kRun rows carry settings to compare.
    if (parsed.action != Action::kRun) continue;
    EXPECT_EQ(parsed.options.start.run, c.run);
    EXPECT_EQ(parsed.options.start.no_window, c.no_window);
    EXPECT_EQ(parsed.options.start.render, c.render);
    // --level is stored with the sound options, not the start options, so it is read from there.
    EXPECT_EQ(parsed.options.sound.level_db, c.level_db);
  }
  // Each of these is refused with the same message: above 0, below -40, a fraction, a word, an
  // explicit plus sign, an empty value, a doubled minus and a lone minus.
  for (const char* level : {"1", "-41", "-6.5", "x", "+3", "", "--6", "-"}) {
    SCOPED_TRACE(level);
    Parse({"--level", level}, Action::kExitError, "--level needs whole decibels from 0 down to -40");
  }
  // The start options and --level must each appear in the synopsis with their value form.
  for (const char* option : {"--run", "--no-window", "--render FILE.wav", "--level DB"})
    EXPECT_NE(options::UsageText().find(option), std::string::npos) << option;
}

}  // namespace
