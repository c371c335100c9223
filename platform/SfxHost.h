// What the self-extracting stub asks of the system about itself and its console.
//
// The stub reads the archive behind its own file, so it needs its own path in the
// form the library takes: 8-bit text in the system (ANSI) code page. On Windows the
// module's path is read as UTF-16 and converted without best-fit guesses; a path
// that has characters the code page cannot hold is replaced by its short (8.3)
// form, which the file system keeps in plain characters. It also needs to know
// whether a person can answer a question on its console and whether that console
// was made for it alone (started by a double click, the window closes when it
// ends, so it waits for a key first). The POSIX backend serves the native tests:
// the program's path from /proc/self/exe, standard input a terminal, and never a
// console of its own.
#pragma once

#include "platform/Export.h"

#include <string>

namespace kest::platform {

// The running program's own file as an 8-bit path in the system code page (its short
// form where the long one cannot be written so). Empty, with `error` set, when there
// is no such path: the characters do not fit the code page and there is no short
// name (8.3 names are turned off on that volume), or the path cannot be had.
KEST_API std::string OwnProgramPath(std::string& error);

// True when standard input is a console (a terminal) from which answers can be read.
KEST_API bool StandardInputIsConsole();

// True when standard output is a console (a terminal), where a line can be redrawn.
KEST_API bool StandardOutputIsConsole();

// True when the process's console was created for this process alone: no other
// process (such as the command prompt that started it) is attached to it.
KEST_API bool ConsoleIsOwnedAlone();

// Waits until a key is pressed on the console (the key is consumed). Returns at once
// when there is no console input.
KEST_API void WaitForKeyPress();

} // namespace kest::platform
