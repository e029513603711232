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

// The column of a field whose column type is T (api/mapping_fields.h).
template <typename T>
struct ColumnFor {
    using type = std::vector<T>;
};
template <>
struct ColumnFor<StringColumn> {
    using type = StringColumn;
};
template <typename T>
using column_t = typename ColumnFor<T>::type;

// One row per mapping: the query's index in its batch, a column per field of
// the record (api/mapping_fields.h), and the flag the SAM writer sets.
struct MappingColumns {
    std::vector<uint64_t> query_index;
#define TESSIQ_FIELD_COLUMN(name, type, init, column, kind, doc) column_t<column> name;
    TESSIQ_MAPPING_FIELDS(TESSIQ_FIELD_COLUMN)
#undef TESSIQ_FIELD_COLUMN
    std::vector<uint16_t> sam_flag;

    size_t rows() const { return query_index.size(); }
};

// Calls f(name, kind, column of each table...) for every column, in the
// tables' order: query_index, the record's scalar fields, sam_flag, then
// its texts (each group in the record's order). `kind` is a tag of
// api::field.
template <typename F, typename... Tables>
void for_each_column(F&& f, Tables&... t) {
    f("query_index", api::field::Count{}, t.query_index...);
#define TESSIQ_SCALAR_COLUMN(name, type, init, column, kind, doc) \
    if constexpr (!api::field::is_text<api::field::kind>) f(#name, api::field::kind{}, t.name...);
    TESSIQ_MAPPING_FIELDS(TESSIQ_SCALAR_COLUMN)
#undef TESSIQ_SCALAR_COLUMN
    f("sam_flag", api::field::Count{}, t.sam_flag...);
#define TESSIQ_TEXT_COLUMN(name, type, init, column, kind, doc) \
    if constexpr (api::field::is_text<api::field::kind>) f(#name, api::field::kind{}, t.name...);
    TESSIQ_MAPPING_FIELDS(TESSIQ_TEXT_COLUMN)
#undef TESSIQ_TEXT_COLUMN
}

// What a column holds: numbers; numbers with -1 where the value is unknown;
// texts (StringColumn).
enum class ColumnKind { Scalar, Nullable, Text };

struct ColumnInfo {
    const char* name;
    const char* dtype;  // as NumPy names it ("uint64", "bool", ...); "bytes" for texts
    ColumnKind kind;
};

// The columns of MappingColumns in for_each_column's order.
TESSIQ_API std::vector<ColumnInfo> column_schema();

// Appends a row per record of one query, `query_index` in each; `pair_flag`
// (a mate's pair flags) is added to every record's sam_flag.
TESSIQ_API void append_rows(MappingColumns& c, uint64_t query_index, std::span<const api::Mapping> maps,
                            uint16_t pair_flag = 0);

// Appends the rows of `part` after those of `c`.
TESSIQ_API void append_columns(MappingColumns& c, MappingColumns&& part);

// Maps the batch (through the batch driver, with names decoded as a
// single-query call decodes them) and returns one row per mapping, the
// queries in input order. The rows are made on the workers, a part per
// chunk, and joined in order.
TESSIQ_API MappingColumns map_columns(const api::Aligner& aligner, const QuerySource& queries);

// Maps pairs (`mates` as map_pairs takes them) and returns the rows of
// mate 1 then mate 2 of every pair, query_index the pair's position; the
// pair's facts fill the mate columns and sam_flag is the flag the SAM
// writer gives the record.
TESSIQ_API MappingColumns map_pair_columns(const api::Aligner& aligner, const QuerySource& mates);

}  // namespace tessiq::io
