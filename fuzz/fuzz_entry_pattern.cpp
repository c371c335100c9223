// The entry patterns of kest extract: patterns and stored names from the input, matched alone
// and through the extraction's selection of an archive's entries.
// Proves that a pattern that is not well formed matches nothing and stops the extraction before
// anything is written; that a match does not depend on the letter case of A-Z in the name and
// agrees with the plain definition of a match on short inputs; and that the extraction selects
// exactly the entries some pattern matches, in storage order, reports exactly the patterns that
// matched none, and leaves no folder behind when it selects nothing.
//
// Input: byte 0 picks the number of patterns (1 + bits 0-1) and whether '/' stands for '\'
// (bit 2: stored names hold backslashes); the rest is strings separated by NUL bytes, the
// patterns first, then up to eight entry names.
#include "archive/CKestArchive.h"
#include "archive/EntryPattern.h"
#include "fuzz/FuzzHelpers.h"
#include "ops/Extraction.h"
#include "platform/Status.h"
#include "support/ContainerNameReference.h"
#include "support/JobArchive.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using kest::fuzz::Check;

constexpr std::size_t kMaxNames = 8;

std::vector<std::string> Strings(const std::uint8_t* data, std::size_t size, bool slashes) {
    std::vector<std::string> strings(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            strings.emplace_back();
        } else {
            strings.back().push_back(slashes && data[i] == '/' ? '\\' : static_cast<char>(data[i]));
        }
    }
    return strings;
}

std::string WithCase(std::string text, bool upper) {
    for (char& c : text) {
        if (upper && c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        } else if (!upper && c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

bool Matches(const std::string& pattern, const std::string& name) {
    return kest::MatchEntryName(pattern.c_str(), name.c_str()) != 0;
}

void CheckMatch(const std::string& pattern, const std::string& name) {
    const bool valid = kest::IsValidEntryPattern(pattern.c_str()) != 0;
    const bool matched = Matches(pattern, name);
    Check(valid || !matched, "a pattern that is not well formed matched");
    Check(matched == Matches(pattern, WithCase(name, true)) &&
              matched == Matches(pattern, WithCase(name, false)),
          "a match depends on the letter case of the name");
    if (!valid) {
        return;
    }
    if (name.empty()) {
        Check(matched == (pattern.empty() || pattern == "*"),
              "the empty name matched another pattern than \"\" and \"*\"");
        return;
    }
    // The plain definition backtracks: exponential in the stars, so short inputs only.
    const auto stars = std::count_if(pattern.begin(), pattern.end(),
                                     [](char c) { return c == '*' || c == '\x1A'; });
    if (pattern.size() <= 16 && name.size() <= 16 && stars <= 3) {
        Check(matched == (kest::test::ReferenceMatch(pattern.c_str(), name.c_str()) != 0),
              "a match differs from the plain definition");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static kest::test::ScratchDir dir;
    static const std::string archivePath = dir / "job.bin";
    static const std::string target = dir / "out";
    if (size < 1 || size > 2048) {
        return 0;
    }
    const std::size_t patternCount = 1 + (data[0] & 3u);
    std::vector<std::string> strings = Strings(data + 1, size - 1, (data[0] & 4) != 0);
    strings.resize(std::max(strings.size(), patternCount));
    const std::vector<std::string> patterns(strings.begin(),
                                            strings.begin() + static_cast<long>(patternCount));
    std::vector<std::string> names(strings.begin() + static_cast<long>(patternCount),
                                   strings.end());
    names.resize(std::min(names.size(), kMaxNames));
    bool allValid = true;
    for (const std::string& pattern : patterns) {
        allValid = allValid && kest::IsValidEntryPattern(pattern.c_str()) != 0;
        for (std::string& name : names) {
            name.resize(std::min<std::size_t>(name.size(), 200)); // what a record holds
            CheckMatch(pattern, name);
        }
    }

    // The same names as the entries of an archive, selected by kest extract's workflow.
    std::vector<kest::test::JobEntry> entries;
    for (const std::string& name : names) {
        kest::test::JobEntry e;
        e.name = name;
        e.contents.assign(name.begin(), name.end());
        e.form = kest::test::BlockForm::Raw;
        entries.push_back(std::move(e));
    }
    if (kest::test::WriteJobArchive(archivePath, entries) != 0) {
        kest::fuzz::Fail("cannot write the archive");
    }
    kest::CKestArchive archive;
    if (archive.OpenArchiveFile(archivePath.c_str(), 1) != kest::KEST_OK) {
        kest::fuzz::Fail("cannot open the archive");
    }
    std::error_code ec;
    std::filesystem::remove_all(target, ec);
    kest::ops::ExtractRequest request;
    request.archive = &archive;
    request.archivePath = archivePath;
    request.targetDirectory = target;
    request.patterns = patterns;
    request.overwrite = kest::OverwritePolicy::Always;
    request.recordEntries = true;
    kest::ops::ExtractObserver observer;
    const kest::ops::ExtractReport report = kest::ops::Extract(request, observer);
    (void)archive.Close();

    if (!allValid) {
        Check(report.result.status == kest::KEST_NULL_ARGUMENT && report.Seen() == 0 &&
                  !std::filesystem::exists(target, ec),
              "an extraction with a pattern that is not well formed did something");
        return 0;
    }
    std::vector<std::string> selected;
    for (const std::string& name : names) {
        if (std::any_of(patterns.begin(), patterns.end(),
                        [&](const std::string& p) { return Matches(p, name); })) {
            selected.push_back(name);
        }
    }
    std::vector<std::string> seen;
    for (const kest::ExtractEntryResult& r : report.entries) {
        seen.push_back(r.name);
    }
    Check(seen == selected, "the extraction selected other entries than the patterns match");
    std::vector<std::string> unmatched;
    for (const std::string& pattern : patterns) {
        if (std::none_of(names.begin(), names.end(),
                         [&](const std::string& n) { return Matches(pattern, n); })) {
            unmatched.push_back(pattern);
        }
    }
    Check(report.unmatchedPatterns == unmatched,
          "the extraction reported other patterns unmatched than matched nothing");
    if (selected.empty()) {
        Check(!std::filesystem::exists(target, ec),
              "an extraction that selected nothing left a folder");
    }
    return 0;
}
