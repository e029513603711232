// A fast 64-bit checksum for large arrays in files: the array is cut into
// 1 MiB blocks, each block is hashed in four independent lanes (so that one
// core reads at memory speed), and the block digests are hashed in turn.
// Blocks can be hashed on several threads, or one after another as an array
// is written. It detects damage, not tampering.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tessiq {

namespace checksum_detail {

constexpr uint64_t P1 = 0x9E3779B185EBCA87ULL;
constexpr uint64_t P2 = 0xC2B2AE3D27D4EB4FULL;
constexpr uint64_t P3 = 0x165667B19E3779F9ULL;

inline uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline uint64_t round(uint64_t acc, uint64_t in) { return rotl(acc + in * P2, 31) * P1; }

}  // namespace checksum_detail

inline constexpr size_t CHECKSUM_BLOCK = size_t{1} << 20;

// The digest of n bytes at p under `seed`.
inline uint64_t hash_bytes(const uint8_t* p, size_t n, uint64_t seed) {
    using namespace checksum_detail;
    uint64_t v0 = seed + P1 + P2, v1 = seed + P2, v2 = seed, v3 = seed - P1;
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        v0 = round(v0, load64(p + i));
        v1 = round(v1, load64(p + i + 8));
        v2 = round(v2, load64(p + i + 16));
        v3 = round(v3, load64(p + i + 24));
    }
    uint64_t h = rotl(v0, 1) + rotl(v1, 7) + rotl(v2, 12) + rotl(v3, 18) + n;
    for (; i + 8 <= n; i += 8) h = rotl(h ^ round(0, load64(p + i)), 27) * P1 + P3;
    for (; i < n; ++i) h = rotl(h ^ (p[i] * P3), 11) * P1;
    h ^= h >> 33;
    h *= P2;
    h ^= h >> 29;
    h *= P3;
    h ^= h >> 32;
    return h;
}

// The checksum of n bytes whose block digests are given (block j hashed
// with seed j).
inline uint64_t combine_blocks(const std::vector<uint64_t>& digests, uint64_t n) {
    return hash_bytes(reinterpret_cast<const uint8_t*>(digests.data()), digests.size() * 8, n);
}

// The checksum of bytes fed in pieces of any size.
class ChecksumStream {
public:
    void feed(const void* src, size_t n) {
        const auto* p = static_cast<const uint8_t*>(src);
        total_ += n;
        while (n > 0) {
            if (fill_ == 0 && n >= CHECKSUM_BLOCK) {  // whole blocks in place
                digests_.push_back(hash_bytes(p, CHECKSUM_BLOCK, digests_.size()));
                p += CHECKSUM_BLOCK, n -= CHECKSUM_BLOCK;
                continue;
            }
            if (buf_.empty()) buf_.resize(CHECKSUM_BLOCK);
            const size_t m = std::min(n, CHECKSUM_BLOCK - fill_);
            std::memcpy(buf_.data() + fill_, p, m);
            fill_ += m, p += m, n -= m;
            if (fill_ == CHECKSUM_BLOCK) {
                digests_.push_back(hash_bytes(buf_.data(), CHECKSUM_BLOCK, digests_.size()));
                fill_ = 0;
            }
        }
    }
    uint64_t finish() {
        if (fill_ > 0) digests_.push_back(hash_bytes(buf_.data(), fill_, digests_.size()));
        fill_ = 0;
        return combine_blocks(digests_, total_);
    }

private:
    std::vector<uint8_t> buf_;
    std::vector<uint64_t> digests_;
    size_t fill_ = 0;
    uint64_t total_ = 0;
};

}  // namespace tessiq
