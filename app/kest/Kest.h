// The kest command: what its commands share.
//
// kest links the library's internal target, as travik does: besides the installed
// interface it uses the tool helpers (terminal, run locks, interruption, the
// file-system layer) that other programs do not get.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kest::cli {

// Exit codes of every command.
enum Exit : int {
    kExitOk = 0,
    kExitUsage = 1,
    kExitDamage = 2,     // test found damage, compare found a difference
    kExitNotArchive = 3, // an archive could not be opened or is not an archive
    kExitFileError = 4,  // a file could not be read or written
    kExitNotConverted = 5,
};

using Json = nlohmann::ordered_json;

struct Context {
    bool quiet = false; // no progress line even on a terminal
    // True when a progress line may be drawn: standard error is a terminal and not quiet.
    bool ShowProgress() const;
};

// ---- output ----

// Data: standard output. Errors: "kest: <text>\n" on standard error.
void Out(std::string_view text);
void Error(std::string_view text);
// "kest: <what>: <StatusText(status)>".
void StatusError(std::string_view what, int status);
// One JSON document on standard output.
void PrintJson(const Json& doc);

// ---- formatting ----

// FILETIME as ISO 8601 UTC with seven decimal places ("2024-05-01T12:00:00.0000000Z").
std::string FiletimeIso(std::uint64_t filetime);
// "R H S A" as letters or '-', then the other bits in hex ("R--A", "---A+0x80").
std::string AttributeLetters(std::uint32_t attributes);
std::string Hex(std::string_view bytes);
// System text shown as UTF-8 (bad bytes become U+FFFD).
std::string Display(std::string_view systemText);
// "12.5%" of stored against size (stored bytes per 100 bytes of content); "-" for empty.
std::string Ratio(std::uint64_t stored, std::uint64_t size);
// A byte count for people: "4.0 MiB".
std::string HumanBytes(double bytes);

// ---- commands ----

struct ListOptions {
    std::string archive;
    bool all = false;
    bool json = false;
};
struct InfoOptions {
    std::string archive;
    bool json = false;
};
struct TestOptions {
    std::vector<std::string> archives;
    bool json = false;
};
struct ExtractOptions {
    std::string archive;
    std::vector<std::string> patterns;
    std::string directory = ".";
    bool toStdout = false;
    bool overwrite = false; // -y: replace existing files
    bool keep = false;      // -k: keep existing files without a word
    bool verbose = false;   // -v: name each file written
    bool json = false;      // one JSON document of the result on standard output
};
struct CreateOptions {
    std::string archive;
    std::vector<std::string> files;
    std::string baseDirectory;
    std::string volumeSizeText; // "20k", "100M", "1G" (powers of 1024) or bytes
    bool volumeSizeGiven = false;
    bool verbose = false; // name each file as it is stored
    bool json = false;    // one JSON document of the result on standard output
    bool sfx = false;
    std::string stub;
    std::vector<std::string> versionStrings;
};
struct CompareOptions {
    std::string source;
    std::string converted;
    bool json = false;
};
struct ConvertOptions {
    std::vector<std::string> sources;
    std::string outDirectory;
    bool inPlace = false;
    int jobs = 0; // 0: the processors available
    bool json = false;
};

int RunList(const Context& ctx, const ListOptions& o);
int RunInfo(const Context& ctx, const InfoOptions& o);
int RunTest(const Context& ctx, const TestOptions& o);
int RunExtract(const Context& ctx, const ExtractOptions& o);
int RunCreate(const Context& ctx, const CreateOptions& o);
int RunCompare(const Context& ctx, const CompareOptions& o);
int RunConvert(const Context& ctx, const ConvertOptions& o);

} // namespace kest::cli
