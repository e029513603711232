// Mapping results as columns: one row per mapping, with the query's index in
// its batch, for callers that want arrays rather than one object per mapping.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "api/aligner.h"
#include "io/batch.h"

namespace tessiq::io {

// Variable-length texts in the layout of Arrow's large binary arrays: row i
// is data[offsets[i], offsets[i + 1]); `valid[i]` is 0 where the value is
// absent (and the row then empty).
struct StringColumn {
    std::vector<int64_t> offsets{0};
    std::string data;
    std::vector<uint8_t> valid;

    void reserve(size_t rows) {
        offsets.reserve(rows + 1);
        valid.reserve(rows);
    }
    void push(const std::string* s) {
        if (s) data.append(*s);
        close_row(s != nullptr);
    }
    // Ends the row whose text was appended to `data` since the last one.
    void close_row(bool present) {
        offsets.push_back(static_cast<int64_t>(data.size()));
        valid.push_back(present);
    }
};

struct MappingColumns {
    std::vector<uint64_t> query_index;
    std::vector<uint64_t> target_id, target_len, target_start, target_end, query_start, query_end;
    std::vector<uint8_t> strand;  // 0 forward, 1 reverse
    std::vector<int32_t> score, mapq;
    std::vector<uint8_t> is_primary, is_supplementary, is_spliced;
    std::vector<int8_t> trans_strand;  // -1 unknown, 0 forward, 1 reverse
    std::vector<uint64_t> matches, block_len;
    std::vector<uint32_t> edit_distance;
    std::vector<double> divergence;
    std::vector<uint16_t> sam_flag;  // as the SAM writer sets it
    StringColumn target_name, cigar, cs, md;

    size_t rows() const { return query_index.size(); }
};

// Appends a row per record of one query, `query_index` in each.
TESSIQ_API void append_rows(MappingColumns& c, uint64_t query_index, std::span<const api::Mapping> maps);

// Appends the rows of `part` after those of `c`.
TESSIQ_API void append_columns(MappingColumns& c, MappingColumns&& part);

// Maps the batch (through the batch driver, with names decoded as a
// single-query call decodes them) and returns one row per mapping, the
// queries in input order. The rows are made on the workers, a part per
// chunk, and joined in order.
TESSIQ_API MappingColumns map_columns(const api::Aligner& aligner, const QuerySource& queries);

}  // namespace tessiq::io
