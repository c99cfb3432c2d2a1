// What the start has to tell the user before the window is used (an options
// file that is not used, say): noted by main() before the toolkit runs, and
// shown by InitAdapters, one message box each, once the toolkit is up. The
// line on standard error is the caller's. With no display, nothing is shown.
#pragma once

#include <string>

namespace platform {

// `title` and `text` in UTF-8. Before InitAdapters.
void NoteForStart(std::string title, std::string text);

}  // namespace platform
