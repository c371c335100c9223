// What the file system under the tests keeps, where that differs between the
// hosts the suite runs on. Wine (the Windows build's test host on Linux)
// reports the last-write time as the creation time, cannot hold times outside
// what the Linux file system holds (1901 to 2446 on ext4) and adds the archive
// bit to every file; a Windows machine keeps all of them.
#pragma once

#include <string>
#include <vector>

namespace kest::test {

// The environment that points a travik run's temporary directory at `dir`:
// TMPDIR on POSIX (travik then works in a private directory below it), TMP
// and TEMP on Windows (GetTempPathA).
inline std::vector<std::string> TempDirEnvironment(const std::string& dir) {
#if defined(_WIN32)
    return {"TMP=" + dir, "TEMP=" + dir};
#else
    return {"TMPDIR=" + dir};
#endif
}

#if defined(_WIN32)
bool UnderWine(); // TestSupportWin32.cpp
#else
inline bool UnderWine() {
    return false;
}
#endif

// Whether creation times set on a file read back as set.
inline bool KeepsCreationTimes() {
    return !UnderWine();
}

// Whether a FILETIME before 1901 or after 2446 survives on a file.
inline bool KeepsTimesBeyondUnixRange() {
    return !UnderWine();
}

} // namespace kest::test
