// 8-bit strings in the system code page.
//
// Names are 8-bit strings. On Windows a double-byte code page can hide an ASCII
// byte inside a character, so searches step over characters with CharNextA /
// IsDBCSLeadByte. On POSIX the process character set is UTF-8 (or a single-byte
// set), where no ASCII byte is ever part of a longer character, so a byte search
// is already exact.
#pragma once

#include "platform/Export.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kest::platform {

// Length in bytes of the character that starts at s[0] (1 or 2; 0 for an empty view).
KEST_API std::size_t CharLength(std::string_view s);

// Position of the first character of `text` that is one of the ASCII bytes in
// `set`, stepping character by character; npos when there is none.
KEST_API std::size_t FindFirstOfChars(std::string_view text, std::string_view set);

// 8-bit text in the process code page to UTF-16 (Windows: CP_ACP; POSIX: the
// locale's character set). Empty optional when the text cannot be converted.
KEST_API std::optional<std::u16string> MultiByteToUtf16(std::string_view text);

// `text` made safe to print on a terminal: every C0 control byte (0x00-0x1F) and DEL
// (0x7F) becomes a `\xHH` escape (lower-case hex), so a name can neither move the
// cursor, clear the screen nor start an escape sequence (the ESC that leads one shows
// as `\x1b` and the rest prints as plain text). Everything else, double-byte
// characters included, is copied unchanged.
KEST_API std::string PrintableText(std::string_view text);

// The one way a name or a path is shown on a terminal, as UTF-8:
//  * C0 control bytes (0x00-0x1F), DEL (0x7F) and the C1 controls (U+0080-U+009F,
//    whatever bytes encode them) become `\xHH` escapes, one per byte of the system text,
//    in lower-case hex, so a name can neither move the cursor nor start a sequence;
//  * a byte that is not valid text in the system's code page becomes `\xHH` too (never
//    U+FFFD), so two names that differ in such bytes never print the same;
//  * every other character is converted to UTF-8.
// The code page is Windows' ANSI code page; on POSIX the locale's character set (under
// a UTF-8 locale a name is valid text when it is well-formed UTF-8: no overlong form, no
// surrogate, nothing beyond U+10FFFF, no sequence cut short; under the "C" locale every
// byte from 0x80 up is escaped). A backslash stays as it is: it separates the parts of
// entry names and Windows paths. JSON output keeps its own escaping and does not use this.
KEST_API std::string ShownText(std::string_view systemText);

// A-Z folded to a-z, byte by byte, the way entry names compare (no other letter folds,
// and a trail byte of a double-byte character folds like any byte, as the archive's own
// name comparison does).
constexpr char FoldAZ(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
KEST_API std::string FoldAZ(std::string_view text);

} // namespace kest::platform
