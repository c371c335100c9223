/*
 * Formats values as text and JSON and writes them through Out and Error. JsonStream collects its
 * document in a buffer and keeps a stack of the open objects and arrays: Separate reads the top of
 * that stack to place commas and indentation, the Begin methods push a level and End pops it. The
 * open checks fill an OpenDetails, FailureOf turns that into an OpenFailure, and ErrorObject turns
 * the failure into JSON.
 */
#include "Output.h"
#include "Kest.h"
#include "Open.h"

#include "platform/Console.h"
#include "platform/FileSystem.h"
#include "platform/LibraryInfo.h"
#include "platform/Status.h"
#include "platform/Terminal.h"
#include "platform/Text.h"

#include <cinttypes>
#include <cstdio>

namespace kest::cli {

bool Context::ShowProgress() const {
    // Standard error is tested because the progress line is drawn there, so redirecting standard
    // output alone does not turn it off.
    return !quiet && platform::IsTerminal(platform::StandardStream::Error);
}

void Out(std::string_view text) {
    platform::WriteStdout(text);
}

// Takes the bare message: the prefix and the line end are added here, so callers pass neither.
void Error(std::string_view text) {
    std::string line = "kest: ";
    line += text;
    line += '\n';
    platform::WriteStderr(line);
}

void StatusError(std::string_view what, int status) {
    std::string text(what);
    text += ": ";
    text += StatusText(status);
    Error(text);
}

void PrintJson(const Json& doc) {
    // Names are valid UTF-8 already (Display); replace guards against anything else.
    Out(doc.dump(2, ' ', false, Json::error_handler_t::replace));
    Out("\n");
}

namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    // Counts from 0000-03-01 instead of 1970-01-01. With years that begin in March the leap day is
    // the last day of a year, so month lengths follow one formula. Day 0 gives era 4, day of era
    // 135080, year of era 369 and day of year 306, which is month index 10, day 1: January, so the
    // year goes from 1969 to 1970.
    z += 719468;
    // Division truncates toward zero; the shift by 146096 makes it round down for negative days,
    // so that doe stays within 0 to 146096.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    // Month index 0 is March and 9 is December; 10 and 11 are January and February, which belong
    // to the next civil year, hence the correction of y below.
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2 ? 1 : 0;
}

} // namespace

std::string FiletimeIso(std::uint64_t filetime) {
    constexpr std::uint64_t kTicksPerSecond = 10000000;
    constexpr std::int64_t kDays1601To1970 = 134774;
    const std::uint64_t seconds = filetime / kTicksPerSecond;
    const auto fraction = static_cast<unsigned>(filetime % kTicksPerSecond);
    // Signed, because dates before 1970 give negative days: a filetime of 0 gives -134774 and
    // prints as 1601-01-01T00:00:00.0000000Z.
    const auto days = static_cast<std::int64_t>(seconds / 86400) - kDays1601To1970;
    const auto secondOfDay = static_cast<unsigned>(seconds % 86400);
    std::int64_t y = 0;
    unsigned m = 0;
    unsigned d = 0;
    CivilFromDays(days, y, m, d);
    char buf[64];
    // The fraction has seven digits because a tick is 100 ns. The year is padded to four digits
    // but may grow to five for the largest values, which the buffer has room for.
    std::snprintf(buf, sizeof buf, "%04" PRId64 "-%02u-%02uT%02u:%02u:%02u.%07uZ", y, m, d,
                  secondOfDay / 3600, secondOfDay / 60 % 60, secondOfDay % 60, fraction);
    return buf;
}

std::string AttributeLetters(std::uint32_t attributes) {
    std::string s;
    s += (attributes & 0x1) != 0 ? 'R' : '-';
    s += (attributes & 0x2) != 0 ? 'H' : '-';
    s += (attributes & 0x4) != 0 ? 'S' : '-';
    s += (attributes & 0x20) != 0 ? 'A' : '-';
    // 0x27 is the sum of the four bits that have letters; what remains is appended in hex so no
    // set bit is lost. 0x21 gives "R--A" and 0x30 gives "---A+0x10".
    const std::uint32_t rest = attributes & ~std::uint32_t{0x27};
    if (rest != 0) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "+0x%" PRIx32, rest);
        s += buf;
    }
    return s;
}

std::string Hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (char c : bytes) {
        // Where char is signed, bytes from 0x80 up would be negative and index before the table.
        const auto b = static_cast<unsigned char>(c);
        s += kDigits[b >> 4];
        s += kDigits[b & 15];
    }
    return s;
}

std::string Display(std::string_view systemText) {
    return platform::SystemTextToUtf8(systemText);
}

std::string Ratio(std::uint64_t stored, std::uint64_t size) {
    // An empty file has no ratio, and this avoids dividing by zero. A stored size above the
    // original gives more than 100%.
    if (size == 0) {
        return "-";
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f%%",
                  100.0 * static_cast<double>(stored) / static_cast<double>(size));
    return buf;
}

std::string HumanBytes(double bytes) {
    static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    std::size_t u = 0;
    // Stops at the last unit, so larger values just grow: 1536 gives "1.5 KiB", 2048 TiB stays
    // "2048.0 TiB".
    while (bytes >= 1024.0 && u + 1 < std::size(kUnits)) {
        bytes /= 1024.0;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[u]);
    return buf;
}

std::string Shown(std::string_view systemText) {
    return platform::ShownText(systemText);
}

namespace {

// Output is handed on in pieces of about this size.
constexpr std::size_t kJsonFlushSize = std::size_t{1} << 16;

} // namespace

JsonStream::JsonStream() {
    buffer_.push_back('{');
    levels_.push_back({'}', true});
}

JsonStream::~JsonStream() {
    while (!levels_.empty()) {
        End();
    }
}

// Must run before the new value's own level is pushed: it marks the enclosing level as used and
// indents by the number of levels open now, two spaces for members of the outermost object.
void JsonStream::Separate() {
    Level& level = levels_.back();
    if (!level.empty) {
        buffer_ += ',';
    }
    level.empty = false;
    buffer_ += '\n';
    buffer_.append(2 * levels_.size(), ' ');
}

void JsonStream::Key(std::string_view key) {
    Separate();
    // Dumping the key as a JSON string adds the quotes and escapes. Unlike Append this uses the
    // strict default, which throws on invalid UTF-8, so keys must be valid.
    buffer_ += Json(std::string(key)).dump();
    buffer_ += ": ";
}

void JsonStream::Append(const Json& value) {
    // Names are valid UTF-8 already (Display); replace guards against anything else.
    const std::string text = value.dump(2, ' ', false, Json::error_handler_t::replace);
    // A serialised value holds no raw line end except between its own lines (strings
    // escape theirs): each of those gets this level's indentation.
    const std::string indent(2 * levels_.size(), ' ');
    for (char c : text) {
        buffer_ += c;
        if (c == '\n') {
            buffer_ += indent;
        }
    }
    // The size is tested only after a whole value, so the buffer can exceed the limit by that
    // value, and brackets wait for the next value or the final End.
    if (buffer_.size() >= kJsonFlushSize) {
        Flush();
    }
}

void JsonStream::Flush() {
    Out(buffer_);
    buffer_.clear();
}

void JsonStream::Field(std::string_view key, const Json& value) {
    Key(key);
    Append(value);
}

void JsonStream::BeginObject(std::string_view key) {
    Key(key);
    buffer_ += '{';
    levels_.push_back({'}', true});
}

void JsonStream::BeginArray(std::string_view key) {
    Key(key);
    buffer_ += '[';
    levels_.push_back({']', true});
}

void JsonStream::Element(const Json& value) {
    Separate();
    Append(value);
}

void JsonStream::BeginObject() {
    Separate();
    buffer_ += '{';
    levels_.push_back({'}', true});
}

// Needs an open level. Nothing checks that keyed calls are made in objects and unkeyed ones in
// arrays; the caller keeps that order.
void JsonStream::End() {
    const Level level = levels_.back();
    levels_.pop_back();
    // A level without members closes on the same line, as "{}" or "[]"; otherwise the bracket gets
    // its own line at the parent's indentation.
    if (!level.empty) {
        buffer_ += '\n';
        buffer_.append(2 * levels_.size(), ' ');
    }
    buffer_ += level.close;
    // Closing the outermost object completes the document, so the remainder is written here
    // whatever its size.
    if (levels_.empty()) {
        buffer_ += '\n';
        Flush();
    }
}

namespace {

OpenFailure FailureOf(const ops::OpenDetails& details) {
    OpenFailure failure;
    failure.status = details.result.status;
    failure.message = OpenFailureText(details);
    failure.systemError = SystemErrorText(details);
    return failure;
}

} // namespace

bool CheckNotPipe(const std::string& path, OpenFailure& failure) {
    failure = OpenFailure{};
    ops::OpenDetails details;
    details.path = path;
    details.result = ops::CheckReadableFile(path, details.refusal);
    // Only these two refusals count. A path that fails the check for another reason still returns
    // true, so true does not mean readable.
    if (details.refusal != ops::OpenRefusal::Pipe && details.refusal != ops::OpenRefusal::Socket) {
        return true;
    }
    failure = FailureOf(details);
    return false;
}

bool CheckReadable(const std::string& path, OpenFailure& failure) {
    failure = OpenFailure{};
    ops::OpenDetails details;
    details.path = path;
    details.result = ops::CheckReadableFile(path, details.refusal);
    if (details.result) {
        return true;
    }
    failure = FailureOf(details);
    return false;
}

bool TryOpenForReading(CKestArchive& archive, const std::string& path, OpenFailure& failure) {
    failure = OpenFailure{};
    ops::OpenDetails details;
    if (ops::OpenArchive(ReadRequest(path), archive, details)) {
        return true;
    }
    failure = FailureOf(details);
    return false;
}

Json ErrorObject(const OpenFailure& failure) {
    Json error;
    error["status"] = failure.status;
    error["message"] = failure.message;
    error["system_error"] = failure.systemError ? Json(*failure.systemError) : Json(nullptr);
    return error;
}

} // namespace kest::cli
