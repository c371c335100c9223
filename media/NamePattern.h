// Wildcard patterns for entry names in a container.
//
// A pattern is a NUL-terminated byte string matched against a whole name
// (anchored at both ends), ignoring the case of A to Z. Elements: "?" is one
// character; "*" is any run of characters; the control character 0x1A is any
// run that holds no "."; "[set]" is one character in the set and "[!set]" one
// character not in it (members are characters or ranges "lo-hi"; a "]" right
// after "[" or "[!" closes an empty set); a grave accent makes the next
// character literal (also inside sets); "!" negates the match of the rest of
// the pattern against the rest of the name; every other character stands for
// itself. Range comparisons use signed 8-bit values after folding A-Z onto a-z,
// so bytes 0x80..0xFF sort below 0x00..0x7F. A name without any of the
// characters ?*[]!` and 0x1A is compared plainly, ignoring letter case.
//
// Both functions are pure, keep no state and throw nothing. MatchName runs in
// time proportional to pattern length times name length, whatever the number
// of stars.
#pragma once

#include "platform/Export.h"

namespace kest {

// 1 when `pattern` is well formed, else 0. A null pattern is invalid; the
// empty pattern is valid. "!" and the grave accent must be followed by a
// character (which is not examined further), and a set must be closed.
KEST_API int IsValidPattern(const char* pattern);

// 1 when `name` matches `pattern` as a whole, else 0. Returns 0 for a null
// argument or an invalid pattern. The empty name matches only the empty
// pattern and the pattern "*".
KEST_API int MatchName(const char* pattern, const char* name);

} // namespace kest
