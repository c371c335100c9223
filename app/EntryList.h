// The 40 job-table entries that a conversion carries over, in the order used
// for cleanup, extraction and packaging.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace travik {

inline constexpr std::array<std::string_view, 40> kEntryNames = {
    "~bootoptions.dat",  "~captwmz.dat",       "~cfgchoic.dat",
    "~cfgitem.dat",      "~cfgset.dat",        "~cfgsrouteitem.dat",
    "~cfgsrouteset.dat", "~cfgtask.dat",       "~conditem.dat",
    "~copyfile.dat",     "~qktsk.dat",         "~dbver.dat",
    "~dnssuffix.dat",    "~evt.dat",           "~evtcond.dat",
    "~evtfold.dat",      "~evttimes.dat",      "~imagingtools.dat",
    "~imgtask.dat",      "~initdeploy.dat",    "~insttask.dat",
    "~ncfgitm.dat",      "~ncfgset.dat",       "~nciface.dat",
    "~parttask.dat",     "~rbtask.dat",        "~regtask.dat",
    "~scrtask.dat",      "~qlxmanagelyrs.dat", "~sysprepanswers.dat",
    "~task.dat",         "~tskreth.dat",       "~unatsection.dat",
    "~unatsetup.dat",    "~unatstpfls.dat",    "~unattend.dat",
    "~unatval.dat",      "~unatvars.dat",      "~unatxtd.dat",
    "~waittsk.dat",
};

// The temporary copy of an entry: the directory, one separator, the name.
std::string TempCopyPath(const std::string& tempDir, std::string_view name);

// Deletes the temporary copy of every entry (read-only ones included); a copy
// that does not exist is skipped.
void CleanupTempCopies(const std::string& tempDir);

} // namespace travik
