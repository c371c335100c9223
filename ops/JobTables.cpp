/*
 * Finds a name in the fixed table list by a linear scan that compares lengths first and then
 * folded characters. The yes-or-no test rests on the index search, so both follow the same
 * matching rule.
 */
#include "ops/JobTables.h"

namespace kest {

namespace {

// Folds towards lower case, 'T' to 't'; other bytes pass unchanged, whatever the locale.
char FoldAsciiUpper(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (FoldAsciiUpper(a[i]) != FoldAsciiUpper(b[i])) {
            return false;
        }
    }
    return true;
}

} // namespace

std::span<const std::string_view> JobTableNames() {
    return kJobTableNames;
}

int JobTableIndex(std::string_view name) {
    for (std::size_t i = 0; i < kJobTableNames.size(); ++i) {
        if (SameName(name, kJobTableNames[i])) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

bool IsJobTableName(std::string_view name) {
    return JobTableIndex(name) >= 0;
}

} // namespace kest
