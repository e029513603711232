// Small text builders shared by the output formats: numbers without locale
// or format-string parsing, CIGAR text, and the base complement table.
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "align/format.h"
#include "util/error.h"

namespace tessiq::io {

template <typename T>
inline void put_int(std::string& out, T v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// The text of CIGAR operations as they stand (a record's operations are
// already in the form it reports). Long-read CIGARs run to thousands of
// operations: they go through a buffer on the stack, one append per few
// hundred operations instead of a size check per character.
inline void put_cigar_ops(std::string& out, std::span<const CigarOp> ops) {
    char buf[1024];
    char* p = buf;
    char* const last = buf + sizeof buf - 11;  // room for 10 digits and the letter
    for (const CigarOp& op : ops) {
        if (p > last) {
            out.append(buf, p);
            p = buf;
        }
        p = std::to_chars(p, p + 10, op.len).ptr;
        *p++ = static_cast<char>(op.op);
    }
    out.append(buf, p);
}

// Four significant digits, as "%.4g" prints them (divergence tags).
TESSIQ_API void put_g4(std::string& out, double v);

namespace detail {
// SEQ is written in upper case with the letters BAM can encode
// (=ACMGRSVTWYHKDBN); any other byte becomes N, so SAM and BAM hold the same
// bases. Lower case is folded: BAM cannot keep it.
constexpr const char* BAM_LETTERS = "ACMGRSVTWYHKDBN";

constexpr std::array<char, 256> make_letters() {
    std::array<char, 256> t{};
    for (auto& c : t) c = 'N';
    for (int i = 0; BAM_LETTERS[i]; ++i) {
        const char c = BAM_LETTERS[i];
        t[static_cast<unsigned char>(c)] = c;
        t[static_cast<unsigned char>(c - 'A' + 'a')] = c;
    }
    return t;
}
constexpr std::array<char, 256> make_complement() {
    std::array<char, 256> t = make_letters();
    constexpr const char* from = "ACGTMRWSYKVHDBN";
    constexpr const char* to = "TGCAKYWSRMBDHVN";
    for (int i = 0; from[i]; ++i) {
        t[static_cast<unsigned char>(from[i])] = to[i];
        t[static_cast<unsigned char>(from[i] - 'A' + 'a')] = to[i];
    }
    return t;
}
}  // namespace detail

inline constexpr std::array<char, 256> SEQ_LETTER = detail::make_letters();
inline constexpr std::array<char, 256> COMPLEMENT = detail::make_complement();

// Appends seq, or its reverse complement, as SEQ letters.
inline void put_bases(std::string& out, std::string_view seq, bool reverse) {
    const size_t at = out.size();
    out.resize(at + seq.size());
    char* dst = out.data() + at;
    const size_t n = seq.size();
    if (reverse) {
        for (size_t i = 0; i < n; ++i) dst[i] = COMPLEMENT[static_cast<unsigned char>(seq[n - 1 - i])];
    } else {
        for (size_t i = 0; i < n; ++i) dst[i] = SEQ_LETTER[static_cast<unsigned char>(seq[i])];
    }
}

inline void put_reversed(std::string& out, std::string_view s, bool reverse) {
    if (!reverse) {
        out.append(s);
        return;
    }
    out.append(s.rbegin(), s.rend());
}

}  // namespace tessiq::io
