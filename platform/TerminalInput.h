// Answers typed at the terminal, for a command-line program that asks before it acts.
//
// A question is asked only where a person can answer it: standard input is a terminal
// (Windows: a console). Scripts, pipes and CI runs get no question and the program's
// default for them.
#pragma once

#include "platform/Export.h"

#include <string>

namespace kest::platform {

// True when standard input is a terminal (a console on Windows).
KEST_API bool StandardInputIsTerminal();

// Reads one line from standard input, without its line end (LF or CR LF). False at
// the end of the input or on a read error, with `line` then holding what was read.
KEST_API bool ReadStandardInputLine(std::string& line);

} // namespace kest::platform
