// kest salvage: its options (the command itself is in CmdSalvage.cpp).
#pragma once

#include "Kest.h"

#include <string>

namespace kest::cli {

struct SalvageCliOptions {
    std::string source;
    std::string destination;
    bool partial = false;
    bool all = false;
    bool deleted = false;
    bool overwrite = false;
    bool json = false;
};

int RunSalvage(const Context& ctx, const SalvageCliOptions& o);

} // namespace kest::cli
