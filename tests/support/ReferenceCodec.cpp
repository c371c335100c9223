// Literal transcription of the block encoder and decoder: field-by-field bit writer and
// reader, 32-bit head and chain tables, byte-by-byte match counting. Failures unwind with
// an exception carrying the result code, as the algorithm leaves at once from any depth.
#include "support/ReferenceCodec.h"

#include <algorithm>
#include <array>
#include <memory>

namespace kest::test {
namespace {

// Code 1 means the capacity ran out, 3 a malformed payload, 4 too little gain in the first third;
// ReferenceEncode and ReferenceDecode catch it and store the code.
struct Fail {
    int code;
};

// A search ends at a match of length enough or after chainBudget candidates. In Greedy,
// insertLimit is the longest match whose positions are all entered; in Lazy, a held match of that
// length is taken without another search. Only Lazy uses reduceAt.
struct LevelRow {
    int reduceAt, insertLimit, enough, chainBudget;
};

// Indexed by level: 1 to 3 run Greedy, 4 to 9 Lazy. Row 0 is never selected, as ReferenceEncode
// rejects level 0.
constexpr std::array<LevelRow, 10> kLevels = {{
    {0, 0, 0, 0},
    {4, 4, 8, 4},
    {4, 5, 16, 8},
    {4, 6, 32, 32},
    {4, 4, 16, 16},
    {8, 16, 32, 32},
    {8, 16, 128, 128},
    {8, 32, 128, 256},
    {32, 128, 258, 1024},
    {32, 258, 258, 4096},
}};

class RefEncoder {
public:
    RefEncoder(std::span<const std::uint8_t> in, std::uint32_t cap) : in_(in), cap_(cap) {
        head_.fill(0);
        chain_.fill(0);
    }

    std::vector<std::uint8_t> Run(int level) {
        row_ = kLevels[static_cast<std::size_t>(level)];
        const std::uint32_t L = static_cast<std::uint32_t>(in_.size());
        remaining_ = L;
        p_ = 0;
        matchStart_ = 0;
        // For 100 bytes the limit is 66 and the budget 34: Greedy first codes at least 34 bytes,
        // and more than 34 bytes of stored words end the run with code 4. Thirty-four literals
        // take 306 bits, so nine words, 36 bytes, are out and it fails.
        const std::uint32_t firstLimit = 2 * (L / 3);
        const std::uint32_t budget = L - 2 * (L / 3);
        h_ = 0;
        if (L >= 1)
            Update(in_[0]);
        if (L >= 2)
            Update(in_[1]);
        if (level <= 3) {
            Greedy(firstLimit);
            if (out_.size() > budget)
                throw Fail{4};
            Greedy(0);
        } else {
            Lazy();
        }
        Flush();
        return out_;
    }

private:
    // Each step shifts by 5 and keeps 15 bits, so the hash depends on the last three bytes alone.
    void Update(std::uint8_t c) { h_ = ((h_ * 32) ^ c) & 0x7FFF; }

    // Needs h_ to hold the bytes at p and p + 1, and in_[p + 2] to exist. Returns the latest
    // earlier position with the same hash, or 0 for none.
    std::uint32_t Enter(std::uint32_t p) {
        Update(in_[p + 2]);
        std::uint32_t cand = head_[h_];
        chain_[p % 32768] = cand;
        head_[h_] = p;
        return cand;
    }

    // Fills a word from its top bit down; v must fit in k bits. With 3 bits free and a 9-bit
    // field, j is 6: the top 3 bits complete the word and the low 6 open the next. An exactly full
    // word is stored only when the next field comes, so Flush always has one left to store.
    void Field(int k, std::uint32_t v) {
        if (f_ >= k) {
            f_ -= k;
            acc_ |= v << f_;
            return;
        }
        int j = k - f_;
        acc_ |= v >> j;
        StoreWord();
        acc_ = 0;
        f_ = 32 - j;
        acc_ |= (v & ((1u << j) - 1)) << f_;
    }

    void StoreWord() {
        if (cap_ - out_.size() < 4)
            throw Fail{1};
        for (int i = 0; i < 4; ++i)
            out_.push_back(static_cast<std::uint8_t>(acc_ >> (8 * i)));
    }

    void Flush() {
        // The count byte tells the decoder how many low bits of the last word are unused: a lone
        // literal takes 9 bits and gives 23. Empty input gives a zero word and 32.
        int freeBits = f_;
        StoreWord();
        if (cap_ - out_.size() < 1)
            throw Fail{1};
        out_.push_back(static_cast<std::uint8_t>(freeBits));
    }

    void Literal(std::uint8_t b) {
        Field(1, 1);
        Field(8, b);
    }

    void Match(std::uint32_t dist, std::uint32_t len) {
        Field(1, 0);
        if (dist < 512) {
            Field(1, 1);
            Field(9, dist);
        } else {
            Field(1, 0);
            Field(16, dist);
        }
        Field(8, len - 3);
    }

    // The search of one position; `first` is the head entry read when p was entered.
    std::uint32_t Search(std::uint32_t p, std::uint32_t first, std::uint32_t b, bool lazy) {
        std::uint32_t enough = static_cast<std::uint32_t>(row_.enough);
        if (remaining_ < enough)
            enough = remaining_;
        // Position 0 doubles as the end of a chain, so for small p the bound is 0. At p = 40000 it
        // is 7494, and the walk stops at that position or an older one.
        const std::uint32_t lower = p > 32506 ? p - 32506 : 0;
        int budget = row_.chainBudget;
        if (lazy && b >= static_cast<std::uint32_t>(row_.reduceAt))
            budget >>= 2;
        std::uint32_t c = first;
        int examined = 0;
        for (;;) {
            ++examined;
            // Only a candidate that can beat b needs its byte at b; with b at or past the
            // remaining bytes none can, and that byte lies beyond the input.
            if (remaining_ >= 4 && b < remaining_ && in_[c] == in_[p] && in_[c + 1] == in_[p + 1] &&
                in_[c + 2] == in_[p + 2] && in_[c + 3] == in_[p + 3] && in_[c + b] == in_[p + b]) {
                std::uint32_t maxLen = std::min<std::uint32_t>(258, remaining_);
                std::uint32_t n = 0;
                while (n < maxLen && in_[c + n] == in_[p + n])
                    ++n;
                // The chain runs from newer to older positions, so requiring a strictly longer
                // match keeps the nearest of equals.
                if (n > b) {
                    b = n;
                    matchStart_ = c;
                    if (b >= enough)
                        break;
                }
            }
            // The slot still belongs to c: only position c + 32768 could overwrite it, and c is at
            // most 32506 behind p.
            c = chain_[c % 32768];
            if (c <= lower || examined >= budget)
                break;
        }
        // Without a better candidate this is the starting b and matchStart_ is untouched. Lazy may
        // pass a b above the remaining bytes, hence the cap.
        return std::min(b, remaining_);
    }

    bool CanSearch(std::uint32_t p, std::uint32_t first) const {
        // Since 0 means an empty slot, position 0 is never used as a match source.
        return first != 0 && p - first <= 32506;
    }

    // Stops once at most `limit` bytes remain, though a match may run past that point. All state
    // is in the fields, so the second call in Run resumes where the first ended.
    void Greedy(std::uint32_t limit) {
        while (remaining_ > limit) {
            std::uint32_t m = 0;
            if (remaining_ >= 3) {
                std::uint32_t first = Enter(p_);
                if (CanSearch(p_, first))
                    m = Search(p_, first, 2, false);
            }
            if (m >= 3) {
                Match(p_ - matchStart_, m);
                remaining_ -= m;
                if (m <= static_cast<std::uint32_t>(row_.insertLimit) && remaining_ >= 3) {
                    for (std::uint32_t q = p_ + 1; q <= p_ + m - 1; ++q)
                        Enter(q);
                } else if (remaining_ >= 2) {
                    // With fewer than two bytes left no position is entered again.
                    h_ = in_[p_ + m];
                    Update(in_[p_ + m + 1]);
                }
                p_ += m;
            } else {
                Literal(in_[p_]);
                p_ += 1;
                remaining_ -= 1;
            }
        }
    }

    // Decides one position late. The byte before p_ is held while p_ is searched for something
    // longer than its match: if nothing is found, the held match is written; otherwise that byte
    // becomes a literal and p_ is held instead. A length of 2 stands for no match.
    void Lazy() {
        std::uint32_t m = 2;
        bool pending = false;
        while (remaining_ > 0) {
            std::uint32_t first = 0;
            bool entered = false;
            if (remaining_ >= 3) {
                first = Enter(p_);
                entered = true;
            }
            const std::uint32_t prevLen = m;
            // Saved first because Search overwrites matchStart_ when it finds a longer match.
            const std::uint32_t prevStart = matchStart_;
            m = 2;
            if (prevLen < static_cast<std::uint32_t>(row_.insertLimit) && entered &&
                CanSearch(p_, first)) {
                m = Search(p_, first, prevLen, true);
                if (m == 3 && p_ - matchStart_ > 512)
                    m = 2;
            }
            if (prevLen >= 3 && m <= prevLen) {
                Match((p_ - 1) - prevStart, prevLen);
                // Last position with three bytes left, computed while p_ and remaining_ still
                // agree. The match began at p_ - 1: with p_ = 10 and length 5 it covers 9 to 13,
                // positions 11 to 13 are entered here, and coding goes on at 14.
                const std::uint32_t bound = p_ + remaining_ - 3;
                remaining_ -= prevLen - 1;
                for (std::uint32_t q = p_ + 1; q <= p_ + prevLen - 2; ++q)
                    if (q <= bound)
                        Enter(q);
                p_ += prevLen - 1;
                pending = false;
                m = 2;
            } else {
                if (pending)
                    Literal(in_[p_ - 1]);
                else
                    pending = true;
                p_ += 1;
                remaining_ -= 1;
            }
        }
        // Only a literal can be held here: a match leaves bytes after its first one, so the loop
        // has already written it.
        if (pending)
            Literal(in_[p_ - 1]);
    }

    std::span<const std::uint8_t> in_;
    std::uint32_t cap_;
    std::vector<std::uint8_t> out_;
    std::uint32_t acc_ = 0;
    int f_ = 32;
    LevelRow row_{};
    std::uint32_t remaining_ = 0, p_ = 0, matchStart_ = 0;
    std::uint32_t h_ = 0;
    std::array<std::uint32_t, 32768> head_{};
    std::array<std::uint32_t, 32768> chain_{};
};

class RefDecoder {
public:
    RefDecoder(std::span<const std::uint8_t> in, std::uint32_t cap) : in_(in), cap_(cap) {}

    std::vector<std::uint8_t> Run() {
        const std::size_t len = in_.size();
        if (len == 0 || len % 4 != 1 || len < 5)
            throw Fail{3};
        n_ = in_[len - 1];
        if (n_ > 32)
            throw Fail{3};
        next_ = 0;
        word_ = LoadWord();
        // Bytes of words not yet loaded: the total less the first word and the count byte.
        count_ = static_cast<long>(len) - 5;
        valid_ = count_ == 0 ? 32 - n_ : 32;
        while (count_ > 0 || valid_ > 0) {
            if (Read(1) == 1) {
                std::uint8_t b = static_cast<std::uint8_t>(Read(8));
                if (out_.size() >= cap_)
                    throw Fail{1};
                out_.push_back(b);
            } else {
                std::uint32_t dist = Read(1) == 1 ? Read(9) : Read(16);
                std::uint32_t length = Read(8) + 3;
                if (dist == 0 || dist > out_.size())
                    throw Fail{3};
                if (out_.size() + length > cap_)
                    throw Fail{1};
                // Copied singly because source and target may overlap: distance 1 repeats the last
                // byte, each new byte feeding the next.
                for (std::uint32_t i = 0; i < length; ++i)
                    out_.push_back(out_[out_.size() - dist]);
            }
        }
        return out_;
    }

private:
    std::uint32_t LoadWord() {
        std::uint32_t w = 0;
        for (int i = 0; i < 4; ++i)
            w |= static_cast<std::uint32_t>(in_[next_ + static_cast<std::size_t>(i)]) << (8 * i);
        next_ += 4;
        return w;
    }

    // Top `k` of the `valid_` valid bits of word_ (valid bits are its top ones).
    std::uint32_t Take(int k) {
        std::uint32_t v = static_cast<std::uint32_t>(
            (static_cast<std::uint64_t>(word_) >> (32 - k)) & ((1u << k) - 1));
        word_ = static_cast<std::uint32_t>(static_cast<std::uint64_t>(word_) << k);
        valid_ -= k;
        return v;
    }

    std::uint32_t Read(int k) {
        if (valid_ >= k)
            return Take(k);
        // Mirrors the split in Field: with 3 bits left and k = 9, those 3 become the high part and
        // 6 come from the next word.
        int high = valid_;
        std::uint32_t v = high > 0 ? Take(high) : 0;
        if (count_ <= 0)
            throw Fail{3};
        word_ = LoadWord();
        count_ -= 4;
        valid_ = count_ <= 0 ? 32 - n_ : 32;
        int low = k - high;
        // A token cut off by the end of the last word is malformed, as is an extra word whose bits
        // are all unused.
        if (valid_ < low)
            throw Fail{3};
        return (v << low) | Take(low);
    }

    std::span<const std::uint8_t> in_;
    std::uint32_t cap_;
    std::vector<std::uint8_t> out_;
    std::size_t next_ = 0;
    long count_ = 0;
    int valid_ = 0;
    int n_ = 0;
    std::uint32_t word_ = 0;
};

} // namespace

ReferenceEncodeResult ReferenceEncode(int level, std::span<const std::uint8_t> input,
                                      std::uint32_t capacity) {
    ReferenceEncodeResult r;
    if (level < 1 || level > 9 || input.size() > 65535) {
        r.result = 2;
        return r;
    }
    // The two tables take 256 KiB together, so the encoder lives on the heap.
    auto enc = std::make_unique<RefEncoder>(input, std::min<std::uint32_t>(capacity, 65535));
    try {
        r.payload = enc->Run(level);
    } catch (const Fail& f) {
        r.result = f.code;
    }
    return r;
}

ReferenceDecodeResult ReferenceDecode(std::span<const std::uint8_t> payload,
                                      std::uint32_t capacity) {
    ReferenceDecodeResult r;
    if (payload.size() > 65535) {
        r.result = 3;
        return r;
    }
    RefDecoder dec(payload, capacity);
    try {
        r.output = dec.Run();
    } catch (const Fail& f) {
        r.result = f.code;
    }
    return r;
}

std::vector<std::uint8_t> PackTokens(const std::vector<Token>& tokens) {
    std::vector<bool> bits;
    auto put = [&](std::uint32_t v, int k) {
        for (int i = k - 1; i >= 0; --i)
            bits.push_back(((v >> i) & 1) != 0);
    };
    for (const Token& t : tokens) {
        if (t.kind == Token::Literal) {
            put(1, 1);
            put(t.value, 8);
        } else {
            put(0, 1);
            put(t.kind == Token::Near ? 1 : 0, 1);
            put(t.value, t.kind == Token::Near ? 9 : 16);
            put(t.length - 3, 8);
        }
    }
    // No tokens still give one word, with count 32, as the encoder does for empty input.
    const std::size_t words = bits.empty() ? 1 : (bits.size() + 31) / 32;
    std::vector<std::uint8_t> out(words * 4 + 1, 0);
    for (std::size_t i = 0; i < bits.size(); ++i)
        if (bits[i]) {
            const std::size_t word = i / 32;
            // Bit 0 of the stream is the top bit of the first word, which lies in byte 3 because
            // words are little-endian; stream bit 9 is bit 6 of byte 2.
            const std::size_t bit = 31 - i % 32;
            out[word * 4 + bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
        }
    out.back() = static_cast<std::uint8_t>(words * 32 - bits.size());
    return out;
}

// Checks structure only, not whether a distance reaches before the start of the output. A valid
// payload without tokens also gives an empty list.
std::vector<Token> ParseTokens(std::span<const std::uint8_t> payload) {
    std::vector<Token> tokens;
    if (payload.size() < 5 || payload.size() % 4 != 1 || payload.back() > 32)
        return tokens;
    const std::size_t total = (payload.size() - 1) * 8 - payload.back();
    std::size_t pos = 0;
    bool bad = false;
    auto get = [&](int k) {
        std::uint32_t v = 0;
        for (int i = 0; i < k; ++i) {
            if (pos >= total) {
                // pos stays at the end, so later reads of the same token fail too and the token is
                // not added.
                bad = true;
                return 0u;
            }
            const std::size_t word = pos / 32;
            const std::size_t bit = 31 - pos % 32;
            v = (v << 1) | ((payload[word * 4 + bit / 8] >> (bit % 8)) & 1u);
            ++pos;
        }
        return v;
    };
    std::uint32_t at = 0;
    while (pos < total && !bad) {
        Token t;
        t.at = at;
        if (get(1) == 1) {
            t.kind = Token::Literal;
            t.value = get(8);
            at += 1;
        } else {
            t.kind = get(1) == 1 ? Token::Near : Token::Far;
            t.value = get(t.kind == Token::Near ? 9 : 16);
            t.length = get(8) + 3;
            at += t.length;
        }
        if (!bad)
            tokens.push_back(t);
    }
    if (bad)
        tokens.clear();
    return tokens;
}

} // namespace kest::test
