// The 40 job tables that a conversion carries over.
//
// A job file is an archive whose entries are its tables; a conversion extracts
// exactly these names, in this order, and writes them back in the same order.
// Names are compared with the letters A to Z taken as equal to a to z (nothing
// else is folded), as every look-up of an entry name is.
#pragma once

#include "platform/Export.h"

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace kest {

inline constexpr std::size_t kJobTableCount = 40;

inline constexpr std::array<std::string_view, kJobTableCount> kJobTableNames = {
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

// The 40 names in list order (the same array, for callers that prefer a call).
KEST_API std::span<const std::string_view> JobTableNames();

// The position of `name` in the list (A-Z case-insensitive), or -1.
KEST_API int JobTableIndex(std::string_view name);

// Whether `name` is one of the 40 (A-Z case-insensitive).
KEST_API bool IsJobTableName(std::string_view name);

} // namespace kest
