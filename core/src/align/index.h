// The reference index: targets, their packed bases and the seed table, with
// the build from named sequences and the index file formats.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "align/index_bucket.h"
#include "align/sketch.h"
#include "util/byte_io.h"
#include "util/error.h"

namespace tessiq {

struct TargetSequence {
    std::string name;
    uint64_t len = 0;
    uint64_t offset = 0;  // global coordinate of the first base
    bool is_alt = false;
};

namespace detail {
constexpr std::array<uint32_t, 256> widen_base_encoding() {
    std::array<uint32_t, 256> t{};
    for (size_t i = 0; i < 256; ++i) t[i] = BASE_ENCODING[i];
    return t;
}
}  // namespace detail

// Base codes for packing: the sketcher's encoding (0 A, 1 C, 2 G, 3 T, 4
// anything else) at 32-bit width.
inline constexpr std::array<uint32_t, 256> NT4_TABLE = detail::widen_base_encoding();

// The seed table variants; there is one.
using LookupBackend = std::variant<BucketHashLookup>;

// One target handed to the build. The bytes are either owned (`seq`) or
// borrowed (`borrowed`, when `seq` is empty): a caller that keeps the bytes
// alive during the build need not copy them.
struct TargetInput {
    std::string name;
    std::string seq;
    std::string_view borrowed;
    std::string_view bytes() const { return seq.empty() ? borrowed : std::string_view(seq); }
};

// Writes the codes of global bases start .. start+count-1 into out[0..count)
// (codes above 4, which only an unchecked mapped file can hold, read as 4).
TESSIQ_API void unpack_nt4_into(std::span<const uint32_t> packed_seqs, uint64_t start, uint8_t* out,
                                uint64_t count);

// How an index file is opened.
struct LoadOptions {
    // Read a file of the mapped format in place (shared with every process
    // that maps it) rather than into private memory. Other formats are
    // always copied.
    bool map = true;
    // Check every array of a mapped-format file at once (checksums and
    // content) instead of only its header and small tables.
    bool verify = false;
};

struct MappedIndexFile;

// In how many parts a build of about `bases` bases at window w fills its
// seed table to stay within `memory_limit` bytes (0: no limit, one part).
TESSIQ_API size_t build_parts(uint64_t bases, uint64_t w, uint64_t memory_limit);

struct TESSIQ_API Index {
    uint64_t kmer_size = 0;
    uint64_t window_size = 0;
    bool homopolymer_compressed = false;
    uint64_t index = 0;
    std::vector<TargetSequence> seqs;
    LookupBackend backend;
    // The packed bases when built or copied; empty when they are read from
    // a mapped file (bases() gives either).
    std::vector<uint32_t> packed_seqs;
    std::span<const uint32_t> mapped_bases;
    // The file whose memory the seed table and bases are read from, when
    // loaded from the mapped format (shared by copies of the index).
    std::shared_ptr<const MappedIndexFile> file;
    // Occurrence counts below 256 by count, kept by a mapped file so that
    // cal_mid_occ need not read every slot (empty: counted from the table).
    std::vector<uint64_t> count_hist;

    std::span<const uint32_t> bases() const {
        return packed_seqs.empty() ? mapped_bases : std::span<const uint32_t>(packed_seqs);
    }

    // Builds the index; each input is freed once sketched. Throws
    // Error(InvalidInput) for a target of 2^31 bases or more, FatalError for
    // w or k the sketcher refuses (when a non-empty target is sketched).
    // Targets that end past `packed_limit` are built from full 16-byte
    // records instead of packed 8-byte ones (the same index; a bound below
    // the genome's size tests that path).
    // `parts` > 1 fills the seed table a range of buckets at a time, the
    // later ranges from the packed bases: less memory, the same index.
    static Index build(std::vector<TargetInput> seqs, uint64_t w, uint64_t k, bool is_hpc,
                       uint64_t max_occ, uint64_t packed_limit = UINT64_MAX, size_t parts = 1);

    // Hands out the targets of a build one at a time: fills `out` and
    // returns true, or returns false at the end. Called by one thread at a
    // time; what it throws ends the build.
    using TargetSource = std::function<bool(TargetInput& out)>;
    // The same index as build() of the targets `next` hands out, in that
    // order; targets are sketched while the next ones are read.
    // `expected_bases` (a guess, or 0) sizes the build's lists at first;
    // with a `memory_limit` (bytes, 0 for none) it also sets how many parts
    // the table is filled in (build_parts).
    static Index build(const TargetSource& next, uint64_t w, uint64_t k, bool is_hpc, uint64_t max_occ,
                       uint64_t expected_bases = 0, uint64_t memory_limit = 0);

    const BucketHashLookup& lookup() const { return std::get<BucketHashLookup>(backend); }

    // The occurrence threshold at which the top `frac` of distinct hashes
    // (by occurrence count) are left out.
    uint64_t cal_mid_occ(int32_t min_mid_occ, int32_t max_mid_occ, float frac) const;

    uint64_t total_length() const { return seqs.empty() ? 0 : seqs.back().offset + seqs.back().len; }
    // Each target's first global coordinate, then the total.
    std::vector<uint64_t> target_starts() const;
    // False after strip_sequences (or for a file saved without bases).
    bool has_sequences() const { return !bases().empty() || total_length() == 0; }
    // The first target, in id order, with this name.
    std::optional<uint32_t> find_target(std::string_view name) const;

    // Codes 0..4 of bases st .. en-1 of target rid. Throws Error(InvalidInput)
    // for a range outside the target and for an index without bases.
    std::vector<uint8_t> get_region_nt4(uint32_t rid, uint64_t st, uint64_t en) const;

    void strip_sequences() {
        std::vector<uint32_t>().swap(packed_seqs);
        mapped_bases = {};
    }

    // Own file format. All failures throw Error(Io) with the message for the user.
    void save(const std::string& path) const;
    // Loads any of the formats: the mapped one (in place or copied, as
    // `opts` says), the own stream format, the foreign one.
    static Index load(const std::string& path, const LoadOptions& opts = {});
    // The mapped format: aligned arrays read in place, each with its size
    // and a checksum. Throws Error(Io); Error(InvalidInput) for a reference
    // of 2^40 bases or more.
    void save_mapped(const std::string& path) const;
    // Checks every array of the mapped file the index was loaded from
    // against its checksum, and the content lookups rely on; throws
    // Error(Io) on the first fault. Nothing to do for other indexes (their
    // loading checked them).
    void verify() const;
    void save_part(std::vector<uint8_t>& buffer) const;
    // Nothing when fewer than four bytes are left.
    static std::optional<Index> load_part(MemoryReader& reader);

    // Heap bytes held by the index.
    size_t memory_bytes() const;

    // Moves the table's occurrence records into their store, once the
    // targets are final. Throws Error(Io) with the text `err` + "occurrence
    // ... lies outside the targets" for a record outside them.
    void finish_positions(const std::string& err);
    // The same for n records that `read(out, count)` supplies in order, a
    // block at a time.
    void stream_positions(size_t n, const std::function<void(uint64_t*, size_t)>& read, const std::string& err);
};

}  // namespace tessiq
