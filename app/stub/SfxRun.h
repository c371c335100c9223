// What the self-extracting stub does, as a library function.
//
// The stub is a Windows console program that carries an archive behind itself: its
// own file is a self-extracting archive, opened through CKestArchive in container
// form (a spanned one reads its volume files beside it through the volume set). Its
// main only finds its own path, tells what kind of console it runs in and calls
// ParseSfxArguments and RunSfx, which do everything else through an SfxIo, so the
// same code runs natively (and is tested) on Linux.
//
//   (no argument)  extract every entry into a folder beside the program, named after
//                  it without its extension, and say where
//   -o DIR         extract into DIR instead
//   -l             list the entries (the columns of `kest list`)
//   -t             test: decode every block and check each entry's recorded size
//   -y, --overwrite  replace existing files without asking
//   -k, --keep       keep existing files without asking or listing them
//   -q             quiet: only errors, questions and the list of kept files
//   -?, -h, --help help
//
// Options start with '-' or '/' (the long ones with "--"). Existing files are replaced
// only after asking (Yes / No / All / None); with no console input to ask, they are
// kept and listed. Only a regular file is ever replaced, by a complete new one renamed
// over it; a link, a folder or a device at a name is refused, and so is the program's
// own file. Exit
// codes: 0 success, 1 bad arguments, 2 the archive behind the program cannot be
// opened, 3 entries could not be extracted or failed the test (or the entry chain is
// damaged), 4 the extraction was aborted.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kest::sfx_stub {

inline constexpr int kSfxExitOk = 0;
inline constexpr int kSfxExitUsage = 1;
inline constexpr int kSfxExitNoArchive = 2;
inline constexpr int kSfxExitEntries = 3;
inline constexpr int kSfxExitAborted = 4;

enum class SfxMode { Extract, List, Test, Help };

struct SfxArguments {
    SfxMode mode = SfxMode::Extract;
    std::string outputDirectory; // -o; empty: beside the program
    bool yes = false;            // -y, --overwrite
    bool keep = false;           // -k, --keep
    bool quiet = false;          // -q
};

// Reads the arguments behind the program name. False with `error` set for an unknown
// option, -o without a folder, a second mode (-l, -t, -o together), -y with -k, or a
// stray word.
bool ParseSfxArguments(const std::vector<std::string>& arguments, SfxArguments& parsed,
                       std::string& error);

// The help text, lines ending in '\n', naming the program as `programName`.
std::string SfxUsage(std::string_view programName);

// The console the stub talks to. Text is 8-bit in the system code page; lines end in
// '\n' (the C runtime turns them into CR LF on Windows).
struct SfxIo {
    std::function<void(std::string_view)> out; // standard output
    std::function<void(std::string_view)> err; // standard error
    // Reads one line of console input without its line end; false at the end of the
    // input or when there is none. Only called when `consoleInput` is true.
    std::function<bool(std::string& line)> readLine;
    bool consoleInput = false;    // a person can answer questions
    bool outputIsConsole = false; // progress may be drawn on one line
};

// The folder the no-argument extraction uses: the program's own folder and one safe
// name there, the program's name without its extension and without trailing dots and
// spaces ("C:\x\setup.exe" gives "C:\x\setup"; a program without an extension gets
// "NAME.files"). A name that is then empty, or a Windows device name ("aux.exe",
// "COM\xB9.exe"), gives the fixed name "extracted", so the folder is never the
// program's own folder, its parent or a device.
std::string DefaultTargetFor(const std::string& programPath);

// Runs the stub on the self-extracting archive `programPath` (the program's own file).
// Returns the exit code.
int RunSfx(const std::string& programPath, const SfxArguments& arguments, SfxIo& io);

} // namespace kest::sfx_stub
