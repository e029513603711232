/*
 * Finds deflate and gzip structures in raw compressed bytes without inflating anything. A bit
 * reader and a small canonical Huffman decoder let looks_like_block_start check a dynamic block
 * header field by field. It then decodes the code lengths and tests that the codes they define are
 * usable. gzip_header_length and bgzf_member_size only parse byte headers, and each returns 0 for
 * anything it does not accept.
 */
#include "fasta/deflate_scan.h"

#include <cstring>
#include <initializer_list>

namespace tessiq {

namespace {

// Reads bits least significant first, as deflate stores them.
struct BitReader {
    const uint8_t* p;
    // Total readable bits; get fails rather than read past them, which is how truncated input
    // turns into false or -1.
    size_t bits;
    size_t pos = 0;
    bool get(int n, unsigned& v) {
        if (pos + static_cast<size_t>(n) > bits) return false;
        v = 0;
        for (int i = 0; i < n; ++i, ++pos) v |= ((p[pos >> 3] >> (pos & 7)) & 1u) << i;
        return true;
    }
};

struct Huffman {
    // count[l] is how many symbols have code length l (count[0] the unused ones); symbol lists the
    // used symbols in canonical order, by length and then by symbol value.
    uint16_t count[16];
    uint16_t symbol[320];
};

// Canonical code from code lengths: 0 when complete, > 0 when incomplete,
// < 0 when over-subscribed.
int build_code(Huffman& h, const uint8_t* len, int n) {
    std::memset(h.count, 0, sizeof h.count);
    for (int i = 0; i < n; ++i) ++h.count[len[i]];
    // No symbol used at all counts as incomplete (1), so an all-zero code is never taken as
    // complete.
    if (h.count[0] == n) return 1;
    int left = 1;
    for (int l = 1; l < 16; ++l) {
        // left counts the codes of length l still free; e.g. lengths {1,2,2} leave 2-1=1 after
        // length 1 and 2-2=0 after length 2, so the code is complete.
        left = (left << 1) - h.count[l];
        if (left < 0) return -1;
    }
    uint16_t offs[16];
    offs[1] = 0;
    for (int l = 1; l < 15; ++l) offs[l + 1] = static_cast<uint16_t>(offs[l] + h.count[l]);
    for (int i = 0; i < n; ++i)
        if (len[i] != 0) h.symbol[offs[len[i]]++] = static_cast<uint16_t>(i);
    return left;
}

int decode_symbol(BitReader& in, const Huffman& h) {
    int code = 0, first = 0, index = 0;
    for (int len = 1; len < 16; ++len) {
        unsigned bit;
        if (!in.get(1, bit)) return -1;
        code |= static_cast<int>(bit);
        const int count = h.count[len];
        // Codes of this length run from first to first+count-1, so a code below that end is one of
        // them, found at index plus its offset.
        if (code - count < first) return h.symbol[index + (code - first)];
        index += count;
        first = (first + count) << 1;
        code <<= 1;
    }
    return -1;
}

}  // namespace

bool looks_like_block_start(const uint8_t* p, size_t n) {
    // Bit 0 (last block) must be clear and bits 1-2 must say dynamic codes, giving 4; the literal
    // and distance counts must stay within 286 and 30.
    if (n < 16 || (p[0] & 7) != 4 || (p[0] >> 3) > 29 || (p[1] & 31) > 29) return false;
    // The code-length code must be complete: checked straight from the bits
    // before anything is decoded, which rejects nearly every position.
    uint64_t lo, hi;
    std::memcpy(&lo, p, 8);
    std::memcpy(&hi, p + 8, 8);
    // Code-length count: four bits from bit 13, plus 4, so 4 to 19 three-bit lengths follow from
    // bit 17.
    const unsigned codes = static_cast<unsigned>((lo >> 13) & 15) + 4;
    unsigned kraft = 0;
    for (unsigned i = 0; i < codes; ++i) {
        const unsigned bit = 17 + 3 * i;
        const uint64_t word = bit + 3 <= 64 ? lo >> bit : (bit >= 64 ? hi >> (bit - 64) : (lo >> bit) | (hi << (64 - bit)));
        const unsigned len = static_cast<unsigned>(word & 7);
        // Kraft sum scaled by 128 (lengths are at most 7): a length-1 code adds 64, and only a sum
        // of exactly 128 is complete.
        if (len != 0) kraft += 128u >> len;
    }
    if (kraft != 128) return false;
    // Starts after the three block-type bits and rereads the counts; 16 bytes always hold them.
    BitReader in{p, n * 8, 3};
    unsigned nlen, ndist, ncode;
    in.get(5, nlen);
    in.get(5, ndist);
    if (!in.get(4, ncode)) return false;
    nlen += 257;
    ndist += 1;
    ncode += 4;
    static constexpr uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    uint8_t lengths[320] = {};
    for (unsigned i = 0; i < ncode; ++i) {
        unsigned v;
        if (!in.get(3, v)) return false;
        lengths[order[i]] = static_cast<uint8_t>(v);
    }
    Huffman h;
    if (build_code(h, lengths, 19) != 0) return false;
    unsigned index = 0;
    while (index < nlen + ndist) {
        int sym = decode_symbol(in, h);
        if (sym < 0) return false;
        if (sym < 16) {
            lengths[index++] = static_cast<uint8_t>(sym);
            continue;
        }
        uint8_t len = 0;
        unsigned extra;
        if (sym == 16) {
            // Code 16 repeats the previous length 3 to 6 times, so it cannot come first; 17 and 18
            // write runs of zeros (3-10, 11-138).
            if (index == 0 || !in.get(2, extra)) return false;
            len = lengths[index - 1];
            extra += 3;
        } else if (sym == 17) {
            if (!in.get(3, extra)) return false;
            extra += 3;
        } else {
            if (!in.get(7, extra)) return false;
            extra += 11;
        }
        // A run may not spill past the declared counts, which also keeps index inside lengths.
        if (index + extra > nlen + ndist) return false;
        while (extra-- > 0) lengths[index++] = len;
    }
    // The literal/length code must include end-of-block (256) and be complete.
    if (lengths[256] == 0 || build_code(h, lengths, static_cast<int>(nlen)) != 0) return false;
    const int dist = build_code(h, lengths + nlen, static_cast<int>(ndist));
    // Distance code: complete, or incomplete with exactly one used code, e.g. lengths {1,0,0} give
    // left 1 and 3-2=1. All zero gives 0 and fails.
    return dist == 0 || (dist > 0 && static_cast<unsigned>(ndist - h.count[0]) == 1);
}

size_t gzip_header_length(const uint8_t* b, size_t n) {
    // Magic 1F 8B, method 8 (deflate), and no reserved flag bits.
    if (n < 10 || b[0] != 0x1F || b[1] != 0x8B || b[2] != 8 || (b[3] & 0xE0) != 0) return 0;
    const uint8_t flags = b[3];
    size_t at = 10;
    if (flags & 4) {
        if (at + 2 > n) return 0;
        // FEXTRA: a two-byte little-endian length, then that many bytes skipped.
        at += 2 + (b[at] | (size_t{b[at + 1]} << 8));
    }
    for (const uint8_t flag : {uint8_t{8}, uint8_t{16}}) {
        if (!(flags & flag)) continue;
        while (at < n && b[at] != 0) ++at;
        // Steps past the zero ending the name (8) or comment (16); an unterminated one leaves at
        // beyond n.
        ++at;
    }
    if (flags & 2) at += 2;
    // At least one byte of deflate data must follow; this also yields 0 when a field ran past n.
    return at < n ? at : 0;
}

size_t bgzf_member_size(const uint8_t* b, size_t n) {
    // FEXTRA (4) must be set; 18 bytes are the 12-byte fixed header plus one six-byte BC subfield.
    if (n < 18 || b[0] != 0x1F || b[1] != 0x8B || b[2] != 8 || (b[3] & 0xE4) != 4) return 0;
    const size_t xlen = b[10] | (size_t{b[11]} << 8);
    if (12 + xlen > n) return 0;
    // Walks the subfields (two id bytes, a two-byte length) while a subfield header fits in the
    // extra field.
    for (size_t at = 12; at + 4 <= 12 + xlen;) {
        const size_t len = b[at + 2] | (size_t{b[at + 3]} << 8);
        if (b[at] == 'B' && b[at + 1] == 'C' && len == 2 && at + 6 <= 12 + xlen) {
            // BSIZE holds the member size minus one; with xlen 6, sizes under 28 are refused.
            const size_t size = (b[at + 4] | (size_t{b[at + 5]} << 8)) + 1;
            // header, the shortest deflate data (two bytes), trailer
            return size >= 12 + xlen + 2 + 8 ? size : 0;
        }
        // Other subfields are skipped by their length; with no BC subfield the result is 0.
        at += 4 + len;
    }
    return 0;
}

}  // namespace tessiq
