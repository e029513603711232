#include "io/columns.h"

#include "io/sam.h"
#include "io/text.h"

namespace tessiq::io {

namespace {

const std::string* ptr(const std::optional<std::string>& s) { return s ? &*s : nullptr; }

template <typename T>
void append_vector(std::vector<T>& to, std::vector<T>&& from) {
    if (to.empty()) {
        to = std::move(from);
        return;
    }
    to.insert(to.end(), from.begin(), from.end());
    std::vector<T>().swap(from);
}

void append_strings(StringColumn& to, StringColumn&& from) {
    const int64_t shift = static_cast<int64_t>(to.data.size());
    to.offsets.reserve(to.offsets.size() + from.offsets.size() - 1);
    for (size_t i = 1; i < from.offsets.size(); ++i) to.offsets.push_back(from.offsets[i] + shift);
    to.data.append(from.data);
    std::string().swap(from.data);
    append_vector(to.valid, std::move(from.valid));
}

// A part of the table per chunk of the batch.
class ColumnSink final : public ResultSink {
public:
    void start(size_t chunks) override { parts.resize(chunks); }
    void take(size_t chunk, size_t i, const Query&, api::MapResult&& results) override {
        append_rows(parts[chunk], i, results);
    }
    std::vector<MappingColumns> parts;
};

}  // namespace

void append_rows(MappingColumns& c, uint64_t query_index, std::span<const api::Mapping> maps) {
    if (maps.empty()) return;
    const std::vector<uint16_t> flags = sam_flags(maps);
    for (size_t i = 0; i < maps.size(); ++i) {
        const api::Mapping& m = maps[i];
        c.query_index.push_back(query_index);
        c.target_id.push_back(m.target_id);
        c.target_len.push_back(m.target_len);
        c.target_start.push_back(m.target_start);
        c.target_end.push_back(m.target_end);
        c.query_start.push_back(m.query_start);
        c.query_end.push_back(m.query_end);
        c.strand.push_back(m.strand);
        c.score.push_back(m.score);
        c.mapq.push_back(m.mapq);
        c.is_primary.push_back(m.is_primary);
        c.is_supplementary.push_back(m.is_supplementary);
        c.is_spliced.push_back(m.is_spliced);
        c.trans_strand.push_back(m.trans_strand ? static_cast<int8_t>(*m.trans_strand) : int8_t{-1});
        c.matches.push_back(m.matches);
        c.block_len.push_back(m.block_len);
        c.edit_distance.push_back(m.edit_distance);
        c.divergence.push_back(m.divergence);
        c.sam_flag.push_back(flags[i]);
        c.target_name.push(m.target_name.get());
        if (m.cigar) put_cigar_ops(c.cigar.data, *m.cigar);
        c.cigar.close_row(m.cigar.has_value());
        c.cs.push(ptr(m.cs));
        c.md.push(ptr(m.md));
    }
}

void append_columns(MappingColumns& c, MappingColumns&& p) {
    append_vector(c.query_index, std::move(p.query_index));
    append_vector(c.target_id, std::move(p.target_id));
    append_vector(c.target_len, std::move(p.target_len));
    append_vector(c.target_start, std::move(p.target_start));
    append_vector(c.target_end, std::move(p.target_end));
    append_vector(c.query_start, std::move(p.query_start));
    append_vector(c.query_end, std::move(p.query_end));
    append_vector(c.strand, std::move(p.strand));
    append_vector(c.score, std::move(p.score));
    append_vector(c.mapq, std::move(p.mapq));
    append_vector(c.is_primary, std::move(p.is_primary));
    append_vector(c.is_supplementary, std::move(p.is_supplementary));
    append_vector(c.is_spliced, std::move(p.is_spliced));
    append_vector(c.trans_strand, std::move(p.trans_strand));
    append_vector(c.matches, std::move(p.matches));
    append_vector(c.block_len, std::move(p.block_len));
    append_vector(c.edit_distance, std::move(p.edit_distance));
    append_vector(c.divergence, std::move(p.divergence));
    append_vector(c.sam_flag, std::move(p.sam_flag));
    append_strings(c.target_name, std::move(p.target_name));
    append_strings(c.cigar, std::move(p.cigar));
    append_strings(c.cs, std::move(p.cs));
    append_strings(c.md, std::move(p.md));
}

MappingColumns map_columns(const api::Aligner& aligner, const QuerySource& queries) {
    BatchSettings s;
    s.decode_names = true;
    ColumnSink sink;
    map_batch(aligner, queries, s, sink);
    MappingColumns out;
    for (MappingColumns& part : sink.parts) append_columns(out, std::move(part));
    return out;
}

}  // namespace tessiq::io
