// What the PTT files offer one another and the module's test hooks.
#pragma once

#include "platform/ptt/ptt.h"

namespace platform::ptt::internal {

// Keeps the options of the command line for Start().
void KeepOptions(const Options& options);

// Ends the worker (joined), closes the connection and forgets every request
// and option, so that Start can be called again. The signal handlers stay
// installed and do nothing while no connection is open.
void Stop();

}  // namespace platform::ptt::internal
