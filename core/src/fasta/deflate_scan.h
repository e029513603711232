// Finding places in gzip data without inflating it: where a member's deflate
// data starts, and positions that may start a deflate block.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessiq {

// The little-endian 32-bit word at `p` (gzip trailers and sizes).
inline uint32_t load_le32(const uint8_t* p) {
    return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Whether the bytes at `p` (n of them) start a non-final block with its own
// Huffman codes, as an encoder would write one: complete codes and an
// end-of-block symbol. A filter, not a proof: most positions fail within the
// first two bytes, and a position that passes may still be no block start.
bool looks_like_block_start(const uint8_t* p, size_t n);

// Where the deflate data of the gzip member at the front of `p` starts, or 0
// when its header is not a plain, complete one.
size_t gzip_header_length(const uint8_t* p, size_t n);

// The total size of the BGZF member (a gzip member whose header carries its
// own size, as bgzip writes them) at the front of `p`, or 0 when there is
// none or its header is cut short.
size_t bgzf_member_size(const uint8_t* p, size_t n);

}  // namespace tessiq
