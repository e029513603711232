// SAM output: the header of a reference and the records of one query.
//
// Record rules (SAM v1.6): one record per mapping, or one unmapped record
// (flag 4) for a query without mappings. Query coordinates of a mapping are
// on the forward query strand while its CIGAR is in reference order, so the
// clips are swapped on the reverse strand. Among the non-secondary records of
// a query the first (the best: results come best first) represents the
// query; the others are supplementary (0x800), hard-clipped and carry only
// their aligned bases; secondary records (0x100) are soft-clipped and carry
// no SEQ or QUAL. Every non-secondary record of a query aligned in several
// pieces lists the other pieces in an SA tag.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/aligner.h"
#include "api/pairing.h"
#include "io/query.h"

namespace tessiq::io {

struct Target {
    std::string_view name;
    uint64_t len = 0;
};

inline constexpr uint16_t SAM_UNMAPPED = 0x4, SAM_REVERSE = 0x10, SAM_SECONDARY = 0x100,
                          SAM_SUPPLEMENTARY = 0x800;

// The targets of an index, in id order; the views point into the index.
TESSIQ_API std::vector<Target> targets_of(const Index& index);

// The first name that a later target repeats, if any: records on either
// could not say which one they mean.
TESSIQ_API std::optional<std::string_view> duplicate_name(std::span<const Target> targets);

// @HD (VN 1.6), one @SQ per target, the read-group line when one is given
// (a whole "@RG\tID:..." line without its line end, checked by the caller),
// @PG with the command line (tabs and line breaks in it become spaces, which
// a header field cannot hold). Throws Error(InvalidInput) naming the name
// when two targets share one (SAM readers refuse such a header).
TESSIQ_API void append_sam_header(std::string& out, std::span<const Target> targets,
                                  std::string_view command_line, std::string_view version,
                                  std::string_view read_group = {});

// The flags of every record of one query, by the rules above.
TESSIQ_API std::vector<uint16_t> sam_flags(std::span<const api::Mapping> maps);

// All records of one query (an unmapped record when `maps` is empty). With
// a `read_group` ID ("" for none) every record ends with its RG tag.
// Throws Error(InvalidInput) when a mapping reaches past the query, or when
// the query has qualities of another length than its bases (they would be
// lost; the record functions below check it too).
TESSIQ_API void append_sam(std::string& out, const Query& q, std::span<const api::Mapping> maps,
                           std::string_view read_group = {});

// One record with the given flag; `sa` is the SA tag's value ("" for none).
TESSIQ_API void append_sam_record(std::string& out, const Query& q, const api::Mapping& m, uint16_t flag,
                                  std::string_view sa, std::string_view read_group = {});

TESSIQ_API void append_sam_unmapped(std::string& out, const Query& q, std::string_view read_group = {});

// The records of both mates of a pair, mate 1's first: each record carries
// the pair's flags (0x1, 0x2 when properly paired, 0x8, 0x20, 0x40/0x80)
// and its mate's primary place in RNEXT and PNEXT; the primary records
// carry the template length. An unmapped mate of a placed one takes its
// partner's RNAME and POS.
TESSIQ_API void append_sam_pair(std::string& out, const Query& q1, const Query& q2, const api::MapResult& r1,
                                const api::MapResult& r2, const api::PairInfo& info,
                                std::string_view read_group = {});

// The pair's facts on every record of both mates (after pair_mates): mate
// number, proper pair, the mate's primary place and strand, and the template
// length on the record that carries it in SAM (the representative one).
// Returns the pair's SAM flag bits of mate 1 and mate 2.
TESSIQ_API std::array<uint16_t, 2> set_mate_fields(api::MapResult& r1, api::MapResult& r2,
                                                   const api::PairInfo& info);

}  // namespace tessiq::io
