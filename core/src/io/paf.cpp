/*
 * Appends PAF lines for one query's mappings to a caller's string, one tab-separated line per
 * mapping with its fixed columns followed by tags; append_paf only loops append_paf_record over
 * the span.
 */
#include "io/paf.h"

#include <algorithm>

#include "io/text.h"

namespace tessiq::io {

void append_paf_record(std::string& out, std::string_view query_name, uint64_t query_len, const api::Mapping& m) {
    // Checked before anything is appended, so a bad mapping leaves `out` untouched; e.g. query_len
    // 100 with query_end 120 throws.
    if (m.query_start > m.query_end || m.query_end > query_len)
        throw Error(ErrorKind::InvalidInput, "the mapping's query interval " + std::to_string(m.query_start) + ".." +
                                                 std::to_string(m.query_end) + " reaches past the query (length " +
                                                 std::to_string(query_len) + ")");
    out.append(query_name);
    out.push_back('\t');
    put_int(out, query_len);
    out.push_back('\t');
    put_int(out, m.query_start);
    out.push_back('\t');
    put_int(out, m.query_end);
    // A true strand is written as '-'.
    out.append(m.strand ? "\t-\t" : "\t+\t");
    out.append(*m.target_name);
    out.push_back('\t');
    put_int(out, m.target_len);
    out.push_back('\t');
    put_int(out, m.target_start);
    out.push_back('\t');
    put_int(out, m.target_end);
    out.push_back('\t');
    put_int(out, m.matches);
    out.push_back('\t');
    put_int(out, m.block_len);
    out.push_back('\t');
    // Out-of-range qualities are pinned, e.g. -3 writes 0 and 300 writes 255.
    put_int(out, std::clamp(m.mapq, 0, 255));
    out.append(m.is_primary ? "\ttp:A:P" : "\ttp:A:S");
    out.append("\tNM:i:");
    put_int(out, m.edit_distance);
    out.append("\tAS:i:");
    put_int(out, m.score);
    out.append("\tde:f:");
    put_g4(out, m.divergence);
    // Optional tags appear only when the mapping holds them; a true trans_strand writes '-'.
    if (m.trans_strand) out.append(*m.trans_strand ? "\tts:A:-" : "\tts:A:+");
    if (m.cigar) out.append("\tcg:Z:"), put_cigar_ops(out, *m.cigar);
    if (m.cs) out.append("\tcs:Z:"), out.append(*m.cs);
    if (m.md) out.append("\tMD:Z:"), out.append(*m.md);
    out.push_back('\n');
}

void append_paf(std::string& out, std::string_view query_name, uint64_t query_len,
                std::span<const api::Mapping> maps) {
    // When a later mapping throws, earlier records of the same query stay appended in `out`.
    for (const api::Mapping& m : maps) append_paf_record(out, query_name, query_len, m);
}

}  // namespace tessiq::io
