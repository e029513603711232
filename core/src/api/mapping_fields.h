// The fields of a mapping record, declared once. The record (api::Mapping),
// its columns (io::MappingColumns and the schema Python reads, in this
// order), the table binding and the Python Mapping's properties (in this
// order) are generated from this list, so adding a field is one line here
// plus its computation in Aligner::map_core. The type stubs follow by hand
// (a property in _tessiqpy.pyi, an annotation in tessiqpy/table.py); the
// tests compare them with this list.
//
// X(name, record type, initial value, column type, kind, doc)
//   column type: the element type of the field's column; StringColumn
//     (io/columns.h) for texts: offsets, bytes and validity.
//   kind: how the value is read from the record, into its column and as a
//     Python value (one of the tags below).
//   doc: the Python property's documentation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "align/format.h"

namespace tessiq::api::field {

struct Count {};        // an integer, its column of the same type; Python int
struct Flag {};         // a bool, a column of 0/1 bytes read as booleans; Python bool
struct Real {};         // a double; Python float
struct Strand {};       // 0 forward, 1 reverse; Python Strand
struct MaybeStrand {};  // a strand or none: -1 in the column when unknown; Python Strand | None
struct Name {};         // a name shared by the records on one target, never absent; Python bytes
struct Text {};         // an optional text, absent rows invalid; Python bytes | None
struct Cigar {};        // optional CIGAR operations, their text in the column; Python bytes | None
                        // (and NAME_ops, the operations as elements)

template <typename Kind>
inline constexpr bool is_text = std::is_same_v<Kind, Name> || std::is_same_v<Kind, Text> || std::is_same_v<Kind, Cigar>;

}  // namespace tessiq::api::field

// clang-format off
#define TESSIQ_MAPPING_FIELDS(X)                                                                                      \
    /* Shared by all records of a call that hit the same target; outlives the call and the aligner. */                \
    X(target_name,      std::shared_ptr<const std::string>,   {},    StringColumn, Name,                              \
      "The name of the target sequence.")                                                                             \
    X(target_id,        uint64_t,                             0,     uint64_t,     Count,                             \
      "Target sequence numeric index.")                                                                               \
    X(target_len,       uint64_t,                             0,     uint64_t,     Count,                             \
      "Target sequence length.")                                                                                      \
    X(target_start,     uint64_t,                             0,     uint64_t,     Count,                             \
      "Start coordinate on the target (0-based).")                                                                    \
    X(target_end,       uint64_t,                             0,     uint64_t,     Count,                             \
      "End coordinate on the target (exclusive).")                                                                    \
    X(query_start,      uint64_t,                             0,     uint64_t,     Count,                             \
      "Start coordinate on the query (0-based, forward strand).")                                                     \
    X(query_end,        uint64_t,                             0,     uint64_t,     Count,                             \
      "End coordinate on the query (exclusive).")                                                                     \
    X(strand,           uint8_t,                              0,     uint8_t,      Strand,                            \
      "Orientation of the alignment.")                                                                                \
    X(score,            int32_t,                              0,     int32_t,      Count,                             \
      "Alignment score.")                                                                                             \
    X(mapq,             int32_t,                              0,     int32_t,      Count,                             \
      "Mapping quality (0-255).")                                                                                     \
    X(is_primary,       bool,                                 true,  uint8_t,      Flag,                              \
      "Whether the alignment is primary (not secondary).")                                                            \
    X(is_supplementary, bool,                                 false, uint8_t,      Flag,                              \
      "Whether the alignment is one piece of a query aligned in parts.")                                              \
    X(is_spliced,       bool,                                 false, uint8_t,      Flag,                              \
      "Whether the alignment skips an intron.")                                                                       \
    X(trans_strand,     std::optional<uint8_t>,               {},    int8_t,       MaybeStrand,                       \
      "Transcript strand for splice alignments, if known.")                                                           \
    X(matches,          uint64_t,                             0,     uint64_t,     Count,                             \
      "Number of matching bases.")                                                                                    \
    X(block_len,        uint64_t,                             0,     uint64_t,     Count,                             \
      "Alignment block length.")                                                                                      \
    X(edit_distance,    uint32_t,                             0,     uint32_t,     Count,                             \
      "Edit distance (NM tag).")                                                                                      \
    X(divergence,       double,                               0,     double,       Real,                              \
      "Sequence divergence (0.0 = identical).")                                                                       \
    /* In reference order and without clips, as the record reports them (= and X folded into M unless */              \
    /* eqx_cigar is on); text is made where a record is written. */                                                   \
    X(cigar,            std::optional<std::vector<CigarOp>>,  {},    StringColumn, Cigar,                             \
      "The CIGAR string, if requested during alignment.")                                                             \
    X(cs,               std::optional<std::string>,           {},    StringColumn, Text,                              \
      "The cs tag string, if requested.")                                                                             \
    X(md,               std::optional<std::string>,           {},    StringColumn, Text,                              \
      "The MD tag string, if requested.")  \
    /* Pairs: set on both mates' records once the pair is placed (outside a pair they keep these values). */        \
    X(mate,             int8_t,                               0,     int8_t,       Count,                             \
      "Which mate of a pair the query is (1 or 2); 0 when it was mapped alone.")                                    \
    X(is_proper_pair,   bool,                                 false, uint8_t,      Flag,                              \
      "Whether both mates are placed as the pair's insert sizes and orientation expect.")                           \
    X(mate_target_name, std::optional<std::string>,           {},    StringColumn, Text,                              \
      "The target of the mate's primary alignment, if the mate is placed.")                                           \
    X(mate_target_start, uint64_t,                            0,     uint64_t,     Count,                             \
      "Start of the mate's primary alignment on its target (0-based); 0 when it is not placed.")                   \
    X(mate_strand,      std::optional<uint8_t>,               {},    int8_t,       MaybeStrand,                       \
      "Orientation of the mate's primary alignment, if the mate is placed.")                                          \
    X(template_len,     int64_t,                              0,     int64_t,      Count,                             \
      "Observed template length (SAM TLEN) on the primary record of a pair placed on one target; else 0.")
// clang-format on
