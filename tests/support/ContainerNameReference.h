// The plain backtracking definition of a container name match, written step
// by step for tests and fuzz targets to compare the library's matcher with.
// Its time grows exponentially with the number of stars: use it on short
// patterns and names only. The pattern must already be valid; the caller
// handles the empty name.
#pragma once

#include <cstddef>

namespace kest::test {

inline int ReferenceSetEnd(const char* p, char c, bool* in) {
    auto fold = [](char x) {
        return static_cast<signed char>(x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x);
    };
    *in = false;
    int i = 0;
    if (p[i] == ']') {
        return i + 1;
    }
    for (;;) {
        if (p[i] == '`') {
            ++i;
        }
        if (p[i] == '\0') {
            return -1;
        }
        char lo = p[i++];
        char hi = lo;
        if (p[i] == '-') {
            ++i;
            if (p[i] == '`') {
                ++i;
            }
            if (p[i] == '\0') {
                return -1;
            }
            hi = p[i++];
        }
        if (fold(lo) <= fold(c) && fold(c) <= fold(hi)) {
            *in = true;
        }
        if (p[i] == ']') {
            return i + 1;
        }
        if (p[i] == '\0') {
            return -1;
        }
    }
}

inline int ReferenceMatch(const char* p, const char* q) {
    auto fold = [](char x) {
        return static_cast<signed char>(x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x);
    };
    for (;;) {
        if (*p == '\0') {
            return *q == '\0' ? 1 : 0;
        }
        const char e = *p;
        const char c = *q;
        if (e == '!') {
            if (p[1] == '\0') {
                return 0;
            }
            return ReferenceMatch(p + 1, q) != 0 ? 0 : 1;
        }
        if (e == '*' || e == '\x1A') {
            std::size_t n = 0;
            while (q[n] != '\0' && (e == '*' || q[n] != '.')) {
                ++n;
            }
            for (std::size_t k = n + 1; k-- > 0;) {
                if (ReferenceMatch(p + 1, q + k) != 0) {
                    return 1;
                }
            }
            return 0;
        }
        if (e == '?') {
            if (c == '\0') {
                return 0;
            }
            ++p;
            ++q;
            continue;
        }
        if (e == '[') {
            if (c == '\0') {
                return 0;
            }
            const char* s = p + 1;
            bool negated = false;
            if (*s == '!') {
                negated = true;
                ++s;
            }
            bool in = false;
            const int end = ReferenceSetEnd(s, c, &in);
            if (end < 0 || in == negated) {
                return 0;
            }
            p = s + end;
            ++q;
            continue;
        }
        if (e == '`') {
            if (p[1] == '\0' || fold(p[1]) != fold(c)) {
                return 0;
            }
            p += 2;
            ++q;
            continue;
        }
        if (fold(e) != fold(c)) {
            return 0;
        }
        ++p;
        ++q;
    }
}

} // namespace kest::test
