// The keyer's options: one value made of the command line and the options
// file, of which main() hands each part its own share (PTT's to ptt/, the
// sound's to sdl/). Each part declares its share in its own header; this room
// knows them all, and no part knows this room.
//
// Every option is one row of a table (option_rows.cpp): its name, the value
// it takes, where it may be given, what it needs, the function that takes
// its value into its part's share, and its lines of --help. Adding an option
// is a row there and a field in the share of the part it belongs to.
//
// No Qt, SDL or X11 here: plain standard library.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell.h"
#include "platform/ptt/ptt.h"
#include "platform/sdl/sound_options.h"
#include "platform/serial/serial.h"

namespace options {

// The start's options, every part's share.
struct Options {
  platform::ptt::Options ptt;
  platform::sdl::SoundOptions sound;
  platform::serial::LineOptions serial;
  app::StartOptions start;
};

// What the command line asks for.
enum class Action {
  kRun,          // start the keyer
  kHelp,         // --help: print the usage and end with 0
  kVersion,      // --version: print the name and version and end with 0
  kListOutputs,  // --list-outputs: print the sound outputs and end
  kExitError,    // a bad option: its line goes to standard error, end with 2
};

// Where an option may be given.
enum class Where {
  kAnywhere,         // on the command line and in the options file
  kCommandLineOnly,  // refused in the options file, its line named
};

// Takes an option's value into the options; false with `error` (what is
// wrong, without the program's name) when the value is no good.
using TakeValue = bool (*)(std::string_view value, Options& options, std::string& error);

// One option.
struct Row {
  std::string_view name = {};       // "--ptt"
  std::string_view alias = {};      // another name for it ("-h"), or ""
  std::string_view value = {};      // what --help calls its value ("HOST:PORT"); "" for none
  std::string_view example = {};    // a good value, for an option that others go with
  std::string_view goes_with = {};  // the option this one needs, or ""
  std::string_view or_with = {};    // others that do instead, space between them, or ""
  Where where = Where::kAnywhere;
  // What the option asks for: kRun for one that is kept; an option without
  // a value may end the keyer instead (--help, --list-outputs).
  Action action = Action::kRun;
  // Takes the value into the options: every option with a value has one, and
  // a switch without a value that is kept (action kRun) is given "".
  TakeValue take = nullptr;
  std::string_view help = {};       // its lines in --help, '\n' between them
};

// The table, in the order --help lists it.
std::span<const Row> Rows();

// The row of an option by its name or alias; nullptr when there is none.
const Row* FindRow(std::string_view name);

// Reads options as on the keyer's command line (the arguments after the
// program's name): "--name VALUE" or "--name=VALUE", and the options without
// a value. Prints nothing and keeps nothing. kHelp and kVersion as soon as
// they are met; on kExitError, `error` holds the line to print (without the
// newline).
Action Parse(const std::vector<std::string>& arguments, Options& options, std::string& error);

// The text of --help.
std::string UsageText();

// "marlivox 0.24".
std::string VersionText();

}  // namespace options
