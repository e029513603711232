/*
 * Turns mapping results into column tables. append_rows adds one row per mapping to every column
 * of MappingColumns; each field's put overload is chosen by its kind tag, and the row's SAM flag
 * is combined with any mate flag. map_columns and map_pair_columns run the batch driver with a
 * sink that keeps one MappingColumns part per chunk, so each chunk's rows are built in its own
 * part. joined then appends the parts in chunk order through append_columns. column_schema walks
 * the same column order to report each column's dtype and kind.
 */
#include "io/columns.h"

#include <type_traits>

#include "io/sam.h"
#include "io/text.h"

namespace tessiq::io {

namespace {

namespace field = api::field;

// A record's field into its column, by the field's kind.
template <typename T>
void put(std::vector<T>& col, const T& v, field::Count) {
    col.push_back(v);
}
void put(std::vector<double>& col, double v, field::Real) { col.push_back(v); }
void put(std::vector<uint8_t>& col, bool v, field::Flag) { col.push_back(v); }
void put(std::vector<uint8_t>& col, uint8_t v, field::Strand) { col.push_back(v); }
// An absent strand becomes -1, which column_schema reports as ColumnKind::Nullable. A present
// value is cast to int8_t.
void put(std::vector<int8_t>& col, const std::optional<uint8_t>& v, field::MaybeStrand) {
    col.push_back(v ? static_cast<int8_t>(*v) : int8_t{-1});
}
// A null name pointer makes push close the row as absent, with valid 0 and no bytes.
void put(StringColumn& col, const std::shared_ptr<const std::string>& v, field::Name) { col.push(v.get()); }
void put(StringColumn& col, const std::optional<std::string>& v, field::Text) { col.push(v ? &*v : nullptr); }
// The CIGAR ops are formatted straight into the shared byte buffer, and the row is then closed. An
// absent CIGAR leaves an empty row marked invalid.
void put(StringColumn& col, const std::optional<std::vector<CigarOp>>& v, field::Cigar) {
    if (v) put_cigar_ops(col.data, *v);
    col.close_row(v.has_value());
}

// When the destination is empty, the source buffer is moved in whole rather than copied. Otherwise
// the elements are copied, and the source's storage is freed by swapping it with an empty vector.
template <typename T>
void append_vector(std::vector<T>& to, std::vector<T>&& from) {
    if (to.empty()) {
        to = std::move(from);
        return;
    }
    to.insert(to.end(), from.begin(), from.end());
    std::vector<T>().swap(from);
}

// The source's offsets are relative to its own data and start with a leading 0, which is skipped.
// Every other offset is shifted by the destination's byte count. For example, with 5 bytes already
// in `to` and from.offsets {0,3,7}, the offsets 8 and 12 are appended.
void append_column(StringColumn& to, StringColumn&& from) {
    const int64_t shift = static_cast<int64_t>(to.data.size());
    to.offsets.reserve(to.offsets.size() + from.offsets.size() - 1);
    for (size_t i = 1; i < from.offsets.size(); ++i) to.offsets.push_back(from.offsets[i] + shift);
    to.data.append(from.data);
    std::string().swap(from.data);
    append_vector(to.valid, std::move(from.valid));
}

template <typename T>
void append_column(std::vector<T>& to, std::vector<T>&& from) {
    append_vector(to, std::move(from));
}

// Gives the NumPy name of a column's element type. An unlisted type fails to compile through the
// dependent static_assert.
template <typename T>
constexpr const char* dtype_name() {
    if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
    else if constexpr (std::is_same_v<T, uint32_t>) return "uint32";
    else if constexpr (std::is_same_v<T, uint16_t>) return "uint16";
    else if constexpr (std::is_same_v<T, uint8_t>) return "uint8";
    else if constexpr (std::is_same_v<T, int64_t>) return "int64";
    else if constexpr (std::is_same_v<T, int32_t>) return "int32";
    else if constexpr (std::is_same_v<T, int8_t>) return "int8";
    else if constexpr (std::is_same_v<T, double>) return "float64";
    else static_assert(sizeof(T) == 0, "a column type without a dtype name");
}

// A part of the table per chunk of the batch.
class ColumnSink final : public ResultSink {
public:
    // Sizes the parts to the chunk count before any take. Each take writes only parts[chunk].
    void start(size_t chunks) override { parts.resize(chunks); }
    void take(size_t chunk, size_t i, const Query&, api::MapResult&& results) override {
        append_rows(parts[chunk], i, results);
    }
    std::vector<MappingColumns> parts;
};

class PairColumnSink final : public PairSink {
public:
    void start(size_t chunks) override { parts.resize(chunks); }
    void take(size_t chunk, size_t i, const Query&, const Query&, api::MapResult&& r1, api::MapResult&& r2,
              const api::PairInfo& info) override {
        // Index 0 holds mate 1's pair flags and index 1 holds mate 2's. Mate 1's rows go before
        // mate 2's, and both carry the pair's index i.
        const std::array<uint16_t, 2> flags = set_mate_fields(r1, r2, info);
        append_rows(parts[chunk], i, r1, flags[0]);
        append_rows(parts[chunk], i, r2, flags[1]);
    }
    std::vector<MappingColumns> parts;
};

}  // namespace

// A query with no mappings adds no rows. sam_flags is computed over all of the query's records
// together, then each record's flag is ORed with pair_flag.
void append_rows(MappingColumns& c, uint64_t query_index, std::span<const api::Mapping> maps, uint16_t pair_flag) {
    if (maps.empty()) return;
    const std::vector<uint16_t> flags = sam_flags(maps);
    for (size_t i = 0; i < maps.size(); ++i) {
        const api::Mapping& m = maps[i];
        c.query_index.push_back(query_index);
// Expands to one put per record field. The overload is picked by the field's kind tag.
#define TESSIQ_PUT_FIELD(name, type, init, column, kind, doc) put(c.name, m.name, field::kind{});
        TESSIQ_MAPPING_FIELDS(TESSIQ_PUT_FIELD)
#undef TESSIQ_PUT_FIELD
        c.sam_flag.push_back(static_cast<uint16_t>(flags[i] | pair_flag));
    }
}

void append_columns(MappingColumns& c, MappingColumns&& p) {
    // for_each_column hands over the matching columns of c and p together, so each column is
    // appended onto its counterpart.
    for_each_column([](const char*, auto, auto& to, auto& from) { append_column(to, std::move(from)); }, c, p);
}

std::vector<ColumnInfo> column_schema() {
    std::vector<ColumnInfo> out;
    // An empty table, used only so the visitor sees each column's type.
    MappingColumns none;
    for_each_column(
        [&out]<typename Kind, typename Column>(const char* name, Kind, Column&) {
            // Text kinds become "bytes". Flag becomes "bool" although it is stored as uint8. Every
            // other column is named by its element type, and only MaybeStrand is Nullable.
            if constexpr (field::is_text<Kind>)
                out.push_back({name, "bytes", ColumnKind::Text});
            else if constexpr (std::is_same_v<Kind, field::Flag>)
                out.push_back({name, "bool", ColumnKind::Scalar});
            else
                out.push_back({name, dtype_name<typename Column::value_type>(),
                               std::is_same_v<Kind, field::MaybeStrand> ? ColumnKind::Nullable : ColumnKind::Scalar});
        },
        none);
    return out;
}

namespace {
// The parts of the chunks, in chunk order.
MappingColumns joined(std::vector<MappingColumns>& parts) {
    // Parts are moved from. The first append moves buffers into the empty `out` instead of copying
    // them.
    MappingColumns out;
    for (MappingColumns& part : parts) append_columns(out, std::move(part));
    return out;
}
}  // namespace

MappingColumns map_columns(const api::Aligner& aligner, const QuerySource& queries) {
    BatchSettings s;
    s.decode_names = true;
    ColumnSink sink;
    map_batch(aligner, queries, s, sink);
    return joined(sink.parts);
}

MappingColumns map_pair_columns(const api::Aligner& aligner, const QuerySource& mates) {
    BatchSettings s;
    s.decode_names = true;
    PairColumnSink sink;
    map_pairs(aligner, mates, s, sink);
    return joined(sink.parts);
}

}  // namespace tessiq::io
