// Small text builders shared by the output formats: numbers without locale
// or format-string parsing, and the base complement table.
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tessiq::io {

template <typename T>
inline void put_int(std::string& out, T v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Four significant digits, as "%.4g" prints them (divergence tags).
TESSIQ_API void put_g4(std::string& out, double v);

namespace detail {
constexpr std::array<char, 256> make_complement() {
    std::array<char, 256> t{};
    for (auto& c : t) c = 'N';
    // IUPAC codes complement to their partners; letters without one map to
    // themselves; anything that is not a letter becomes N, which SEQ allows.
    constexpr const char* from = "ACGTUNRYKMSWBDHVacgtunrykmswbdhv";
    constexpr const char* to = "TGCAANYRMKSWVHDBtgcaanyrmkswvhdb";
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = static_cast<char>(c);
    for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<char>(c);
    for (int i = 0; from[i]; ++i) t[static_cast<unsigned char>(from[i])] = to[i];
    return t;
}
constexpr std::array<char, 256> make_letters() {
    std::array<char, 256> t{};
    for (int i = 0; i < 256; ++i) {
        const bool letter = (i >= 'A' && i <= 'Z') || (i >= 'a' && i <= 'z');
        t[i] = letter ? static_cast<char>(i) : 'N';
    }
    return t;
}
}  // namespace detail

inline constexpr std::array<char, 256> COMPLEMENT = detail::make_complement();
// Letters unchanged, anything else N: what may stand in a SEQ field.
inline constexpr std::array<char, 256> SEQ_LETTER = detail::make_letters();

// Appends seq, or its reverse complement, with every byte made a valid SEQ
// letter.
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
