#include "io/columns.h"

#include "io/sam.h"
#include "io/text.h"

namespace tessiq::io {

namespace {
const std::string* ptr(const std::optional<std::string>& s) { return s ? &*s : nullptr; }
}  // namespace

MappingColumns to_columns(std::span<const api::MapResult> results) {
    size_t rows = 0;
    for (const api::MapResult& r : results) rows += r.size();
    MappingColumns c;
    for (auto* v : {&c.query_index, &c.target_id, &c.target_len, &c.target_start, &c.target_end, &c.query_start,
                    &c.query_end, &c.matches, &c.block_len})
        v->reserve(rows);
    for (auto* v : {&c.strand, &c.is_primary, &c.is_supplementary, &c.is_spliced}) v->reserve(rows);
    c.score.reserve(rows), c.mapq.reserve(rows), c.trans_strand.reserve(rows);
    c.edit_distance.reserve(rows), c.divergence.reserve(rows), c.sam_flag.reserve(rows);
    for (StringColumn* s : {&c.target_name, &c.cigar, &c.cs, &c.md}) s->reserve(rows);
    for (size_t q = 0; q < results.size(); ++q) {
        const std::vector<uint16_t> flags = sam_flags(results[q]);
        for (size_t i = 0; i < results[q].size(); ++i) {
            const api::Mapping& m = results[q][i];
            c.query_index.push_back(q);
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
    return c;
}

}  // namespace tessiq::io
