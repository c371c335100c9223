#include "media/NamePattern.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace kest {

namespace {

constexpr char kQuestion = '?';
constexpr char kStar = '*';
constexpr char kDotStar = 0x1A;
constexpr char kSetOpen = '[';
constexpr char kSetClose = ']';
constexpr char kNot = '!';
constexpr char kEscape = '`';
constexpr char kRange = '-';

// Ranges compare signed bytes after folding, so 0x80..0xFF sort below ASCII.
signed char Fold(char c) {
    if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
    }
    return static_cast<signed char>(c);
}

// Reads the set whose first character (after "[" and an optional "!") is at
// `p`. Returns a pointer past the closing "]", or nullptr when the pattern
// ends inside the set. When `c` is given, *in tells whether it is a member.
const char* ReadSet(const char* p, const char* c, bool* in) {
    if (in != nullptr) {
        *in = false;
    }
    if (*p == kSetClose) {
        return p + 1;
    }
    for (;;) {
        if (*p == kEscape) {
            ++p;
        }
        if (*p == '\0') {
            return nullptr;
        }
        const char lo = *p++;
        char hi = lo;
        if (*p == kRange) {
            ++p;
            if (*p == kEscape) {
                ++p;
            }
            if (*p == '\0') {
                return nullptr;
            }
            hi = *p++;
        }
        if (c != nullptr) {
            const signed char fc = Fold(*c);
            if (lo == hi ? Fold(lo) == fc : (Fold(lo) <= fc && fc <= Fold(hi))) {
                *in = true;
            }
        }
        if (*p == kSetClose) {
            return p + 1;
        }
        if (*p == '\0') {
            return nullptr;
        }
    }
}

enum class Kind { Not, Star, DotStar, One, Set, Literal, Never };

struct Element {
    Kind kind;
    const char* set; // first member of a set
    bool negated;    // for sets
    signed char lit; // folded literal
    bool lastNot;    // "!" as the very last character: matches nothing
};

// Splits the pattern into elements, one after another, as the match reads
// them. A broken element (an escape or a set that runs off the end) matches
// nothing and ends the list.
template <class List> void Parse(const char* p, List& out) {
    while (*p != '\0') {
        Element e{Kind::Literal, nullptr, false, 0, false};
        switch (*p) {
        case kNot:
            e.kind = Kind::Not;
            e.lastNot = p[1] == '\0';
            ++p;
            break;
        case kStar:
            e.kind = Kind::Star;
            ++p;
            break;
        case kDotStar:
            e.kind = Kind::DotStar;
            ++p;
            break;
        case kQuestion:
            e.kind = Kind::One;
            ++p;
            break;
        case kSetOpen: {
            const char* s = p + 1;
            if (*s == kNot) {
                e.negated = true;
                ++s;
            }
            const char* end = ReadSet(s, nullptr, nullptr);
            if (end == nullptr) {
                e.kind = Kind::Never;
                out.push_back(e);
                return;
            }
            e.kind = Kind::Set;
            e.set = s;
            p = end;
            break;
        }
        case kEscape:
            if (p[1] == '\0') {
                e.kind = Kind::Never;
                out.push_back(e);
                return;
            }
            e.lit = Fold(p[1]);
            p += 2;
            break;
        default:
            e.lit = Fold(*p);
            ++p;
            break;
        }
        out.push_back(e);
    }
}

// A list that keeps its first N items inline, so that matching the short
// names and patterns of a container allocates nothing.
template <class T, std::size_t N> class SmallList {
public:
    void push_back(const T& item) {
        if (size_ < N) {
            inline_[size_] = item;
        } else {
            heap_.push_back(item);
        }
        ++size_;
    }
    std::size_t size() const { return size_; }
    const T& operator[](std::size_t i) const { return i < N ? inline_[i] : heap_[i - N]; }

private:
    std::array<T, N> inline_{};
    std::vector<T> heap_;
    std::size_t size_ = 0;
};

// One row of match results over the name positions 0..n.
class Row {
public:
    explicit Row(std::size_t n) {
        if (n + 1 > kInline) {
            heap_.assign(n + 1, 0);
            data_ = heap_.data();
        }
    }
    Row(const Row&) = delete; // data_ may point into the object itself
    Row& operator=(const Row&) = delete;
    unsigned char* data() { return data_; }

private:
    static constexpr std::size_t kInline = 256;
    std::array<unsigned char, kInline> inline_{};
    std::vector<unsigned char> heap_;
    unsigned char* data_ = inline_.data();
};

} // namespace

int IsValidPattern(const char* pattern) {
    if (pattern == nullptr) {
        return 0;
    }
    const char* p = pattern;
    while (*p != '\0') {
        if (*p == kNot || *p == kEscape) {
            if (p[1] == '\0') {
                return 0;
            }
            p += 2;
        } else if (*p == kSetOpen) {
            const char* s = p + 1;
            if (*s == kNot) {
                ++s;
            }
            p = ReadSet(s, nullptr, nullptr);
            if (p == nullptr) {
                return 0;
            }
        } else {
            ++p;
        }
    }
    return 1;
}

// The match is computed element by element from the end of the pattern, one
// row of results per element over every name position, instead of
// backtracking: each element's row depends only on the next element's row, so
// the time is elements x name length and stars cannot make it explode.
int MatchName(const char* pattern, const char* name) {
    if (pattern == nullptr || name == nullptr || IsValidPattern(pattern) == 0) {
        return 0;
    }
    if (name[0] == '\0') {
        return (pattern[0] == '\0' || (pattern[0] == kStar && pattern[1] == '\0')) ? 1 : 0;
    }
    try {
        SmallList<Element, 64> elements;
        Parse(pattern, elements);
        const std::size_t n = std::strlen(name);
        // next[q]: the rest of the pattern after this element matches name + q.
        Row rowA(n);
        Row rowB(n);
        unsigned char* next = rowA.data();
        unsigned char* cur = rowB.data();
        std::fill(next, next + n + 1, 0);
        next[n] = 1;
        for (std::size_t i = elements.size(); i-- > 0;) {
            const Element& e = elements[i];
            switch (e.kind) {
            case Kind::Not:
                for (std::size_t q = 0; q <= n; ++q) {
                    cur[q] = e.lastNot ? 0 : static_cast<unsigned char>(next[q] == 0);
                }
                break;
            case Kind::Star:
                cur[n] = next[n];
                for (std::size_t q = n; q-- > 0;) {
                    cur[q] = static_cast<unsigned char>(next[q] != 0 || cur[q + 1] != 0);
                }
                break;
            case Kind::DotStar:
                cur[n] = next[n];
                for (std::size_t q = n; q-- > 0;) {
                    cur[q] = static_cast<unsigned char>(next[q] != 0 ||
                                                        (name[q] != '.' && cur[q + 1] != 0));
                }
                break;
            case Kind::One:
            case Kind::Set:
            case Kind::Literal:
                cur[n] = 0;
                for (std::size_t q = 0; q < n; ++q) {
                    bool ok = next[q + 1] != 0;
                    if (ok && e.kind == Kind::Set) {
                        bool in = false;
                        ReadSet(e.set, &name[q], &in);
                        ok = in != e.negated;
                    } else if (ok && e.kind == Kind::Literal) {
                        ok = Fold(name[q]) == e.lit;
                    }
                    cur[q] = ok ? 1 : 0;
                }
                break;
            case Kind::Never:
                std::fill(cur, cur + n + 1, 0);
                break;
            }
            std::swap(cur, next);
        }
        return next[0] != 0 ? 1 : 0;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

} // namespace kest
