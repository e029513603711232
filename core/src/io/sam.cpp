/*
 * Formats queries and their mappings as SAM text, single-end or as mate pairs. append_query is the
 * shared path: it validates the query and every mapping, derives each record's flags with
 * sam_flags, builds SA entries from the non-secondary records, and writes one line per mapping
 * with append_record. A query with no mappings gets one line from append_unmapped. The public
 * single-end writers pass a null mate, while append_sam_pair derives both mates' MateFields before
 * writing either query. The header writer checks that target names are unique before writing
 * anything. set_mate_fields stores the same mate information in the Mapping objects instead of in
 * text.
 */
#include "io/sam.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "api/pairing.h"
#include "io/text.h"

namespace tessiq::io {

namespace {

// SAM QNAME cannot be empty; "*" stands for a missing name.
std::string_view qname(std::string_view name) { return name.empty() ? std::string_view("*") : name; }

// The read group's tag, if any, the read's own tags, and the line end.
void end_record(std::string& out, std::string_view read_group, const Query& q) {
    // The read group's RG comes before the read's own tags, and the newline ends every record.
    if (!read_group.empty()) out.append("\tRG:Z:"), out.append(read_group);
    if (!q.tags.empty()) out.push_back('\t'), out.append(q.tags);
    out.push_back('\n');
}

void check_inside(const api::Mapping& m, uint64_t qlen) {
    // This is required before clips_of and the substr calls, which compute qlen − query_end and
    // take query_start..query_end.
    if (m.query_start > m.query_end || m.query_end > qlen)
        throw Error(ErrorKind::InvalidInput, "the mapping's query interval " + std::to_string(m.query_start) + ".." +
                                                 std::to_string(m.query_end) + " reaches past the query (length " +
                                                 std::to_string(qlen) + ")");
}

void check_quality(const Query& q) {
    // Empty qualities are allowed and are written as "*". Otherwise there must be one quality
    // character per base.
    if (!q.qual.empty() && q.qual.size() != q.seq.size())
        throw Error(ErrorKind::InvalidInput, "read '" + std::string(q.name) + "' has " +
                                                 std::to_string(q.qual.size()) + " quality characters for " +
                                                 std::to_string(q.seq.size()) + " bases");
}

// Clip lengths in reference order: the CIGAR of a reverse-strand mapping
// reads the query's reverse complement.
struct Clips {
    uint64_t left, right;
};
Clips clips_of(const api::Mapping& m, uint64_t qlen) {
    // Example: qlen 100 and query 5..80 give before 5 and after 20. On the forward strand that is
    // left 5 and right 20; on the reverse strand it is left 20 and right 5.
    const uint64_t before = m.query_start, after = qlen - m.query_end;
    return m.strand ? Clips{after, before} : Clips{before, after};
}

// `clip` is 'S' or 'H'. A clip of zero length is left out, and a mapping without a CIGAR gives
// "*".
void put_cigar(std::string& out, const api::Mapping& m, uint64_t qlen, char clip) {
    if (!m.cigar) {
        out.push_back('*');
        return;
    }
    const Clips c = clips_of(m, qlen);
    if (c.left) put_int(out, c.left), out.push_back(clip);
    put_cigar_ops(out, *m.cigar);
    if (c.right) put_int(out, c.right), out.push_back(clip);
}

// One SA entry: rname,pos,strand,CIGAR,mapQ,NM; with soft clips, so that the
// entry gives the whole query whatever the record's own clipping.
void put_sa_entry(std::string& out, const api::Mapping& m, uint64_t qlen) {
    // POS is written 1-based, and MAPQ is clamped to 0..255. The trailing ';' lets entries be
    // concatenated directly into an SA value.
    out.append(*m.target_name);
    out.push_back(',');
    put_int(out, m.target_start + 1);
    out.push_back(',');
    out.push_back(m.strand ? '-' : '+');
    out.push_back(',');
    put_cigar(out, m, qlen, 'S');
    out.push_back(',');
    put_int(out, std::clamp(m.mapq, 0, 255));
    out.push_back(',');
    put_int(out, m.edit_distance);
    out.push_back(';');
}

}  // namespace

namespace {

// RNEXT, PNEXT and TLEN of a record on `rname` (null: unplaced).
void put_mate(std::string& out, const std::string* rname, const api::MateFields* mate, int64_t tlen) {
    // Writes the fields between the tab before RNEXT and the tab after TLEN. RNEXT is "=" when the
    // mate lies on the record's own target.
    if (!mate || !mate->mate_target) {
        out.append("\t*\t0\t");
    } else {
        out.push_back('\t');
        if (rname && *rname == *mate->mate_target)
            out.push_back('=');
        else
            out.append(*mate->mate_target);
        out.push_back('\t');
        put_int(out, mate->mate_pos + 1);
        out.push_back('\t');
    }
    put_int(out, tlen);
    out.push_back('\t');
}

void append_unmapped(std::string& out, const Query& q, std::string_view read_group, const api::MateFields* mate) {
    check_quality(q);
    out.append(qname(q.name));
    if (!mate) {
        // Single-end unmapped: flag 4, no place, no mate.
        out.append("\t4\t*\t0\t0\t*\t*\t0\t0\t");
    } else {
        // Unplaced mates of a placed one sit at its place (its RNAME and POS).
        out.push_back('\t');
        // The unmapped bit is added to the flag bits the pair supplies.
        put_int(out, SAM_UNMAPPED | mate->flag);
        out.push_back('\t');
        if (mate->own_target) {
            out.append(*mate->own_target);
            out.push_back('\t');
            put_int(out, mate->own_pos + 1);
        } else {
            out.append("*\t0");
        }
        out.append("\t0\t*");
        put_mate(out, mate->own_target, mate, 0);
    }
    if (q.seq.empty()) {
        out.push_back('*');
    } else {
        // An unmapped read is written as given, never reverse-complemented.
        put_bases(out, q.seq, false);
    }
    out.push_back('\t');
    if (q.qual.empty())
        out.push_back('*');
    else
        out.append(q.qual);
    end_record(out, read_group, q);
}


void append_record(std::string& out, const Query& q, const api::Mapping& m, uint16_t flag, std::string_view sa,
                   std::string_view read_group, const api::MateFields* mate) {
    const uint64_t qlen = q.seq.size();
    check_inside(m, qlen);
    check_quality(q);
    const bool reverse = m.strand != 0;
    // Supplementary records are written with hard clips, and every other record with soft clips.
    const bool secondary = flag & SAM_SECONDARY, hard = flag & SAM_SUPPLEMENTARY;
    out.append(qname(q.name));
    out.push_back('\t');
    put_int(out, mate ? flag | mate->flag : flag);
    out.push_back('\t');
    out.append(*m.target_name);
    out.push_back('\t');
    put_int(out, m.target_start + 1);
    out.push_back('\t');
    put_int(out, std::clamp(m.mapq, 0, 255));
    out.push_back('\t');
    put_cigar(out, m, qlen, hard ? 'H' : 'S');
    if (!mate)
        out.append("\t*\t0\t0\t");
    else
        put_mate(out, m.target_name.get(), mate, secondary || hard ? 0 : mate->tlen);
    // SEQ and QUAL: the whole query for soft clips, the aligned part for
    // hard clips, nothing for secondary records; reverse-complemented (QUAL
    // reversed) on the reverse strand.
    const std::string_view seq = hard ? q.seq.substr(m.query_start, m.query_end - m.query_start) : q.seq;
    if (secondary || seq.empty())
        out.push_back('*');
    else
        put_bases(out, seq, reverse);
    out.push_back('\t');
    if (secondary || q.qual.empty() || seq.empty()) {
        out.push_back('*');
    } else {
        const std::string_view qual = hard ? q.qual.substr(m.query_start, m.query_end - m.query_start) : q.qual;
        put_reversed(out, qual, reverse);
    }
    out.append("\tNM:i:");
    put_int(out, m.edit_distance);
    out.append("\tAS:i:");
    put_int(out, m.score);
    // Supplementary records are also tagged P: only secondary ones get S.
    out.append(secondary ? "\ttp:A:S" : "\ttp:A:P");
    out.append("\tde:f:");
    put_g4(out, m.divergence);
    // The ts tag appears only when a transcript strand is known: true gives '-', false gives '+'.
    if (m.trans_strand) out.append(*m.trans_strand ? "\tts:A:-" : "\tts:A:+");
    if (m.md) out.append("\tMD:Z:"), out.append(*m.md);
    if (m.cs) out.append("\tcs:Z:"), out.append(*m.cs);
    if (!sa.empty()) out.append("\tSA:Z:"), out.append(sa);
    end_record(out, read_group, q);
}


void append_query(std::string& out, const Query& q, std::span<const api::Mapping> maps, std::string_view read_group,
                  const api::MateFields* mate) {
    // A query with no mappings gives one unmapped line.
    if (maps.empty()) {
        append_unmapped(out, q, read_group, mate);
        return;
    }
    const uint64_t qlen = q.seq.size();
    // Every mapping and the qualities are checked before any line is appended, so a bad input
    // throws without leaving part of this query in `out`.
    for (const api::Mapping& m : maps) check_inside(m, qlen);
    check_quality(q);
    const std::vector<uint16_t> flags = sam_flags(maps);
    // SA entries of the non-secondary records, when there is more than one.
    std::vector<std::string> entries(maps.size());
    size_t pieces = 0;
    // Secondary records keep an empty entry, so appending it below adds nothing.
    for (size_t i = 0; i < maps.size(); ++i)
        if (!(flags[i] & SAM_SECONDARY)) {
            put_sa_entry(entries[i], maps[i], qlen);
            ++pieces;
        }
    std::string sa;
    for (size_t i = 0; i < maps.size(); ++i) {
        sa.clear();
        // Each non-secondary record lists every other non-secondary record. Example: a primary and
        // two supplementaries each get the other two. A single piece gets no SA tag.
        if (pieces > 1 && !(flags[i] & SAM_SECONDARY))
            for (size_t j = 0; j < maps.size(); ++j)
                if (j != i) sa.append(entries[j]);
        append_record(out, q, maps[i], flags[i], sa, read_group, mate);
    }
}

}  // namespace

std::vector<Target> targets_of(const Index& index) {
    std::vector<Target> out;
    out.reserve(index.seqs.size());
    // Copies each target's name and length.
    for (const TargetSequence& t : index.seqs) out.push_back({t.name, t.len});
    return out;
}

std::optional<std::string_view> duplicate_name(std::span<const Target> targets) {
    // Returns the first name met a second time. The returned view points into `targets`.
    std::unordered_set<std::string_view> seen;
    seen.reserve(targets.size());
    for (const Target& t : targets)
        if (!seen.insert(t.name).second) return t.name;
    return std::nullopt;
}

void append_sam_header(std::string& out, std::span<const Target> targets, std::string_view command_line,
                       std::string_view version, std::string_view read_group) {
    // The check comes first, so a duplicate leaves `out` untouched.
    if (const auto name = duplicate_name(targets))
        throw Error(ErrorKind::InvalidInput, "the reference has more than one sequence named '" + std::string(*name) +
                                                 "' (SAM needs unique @SQ names)");
    out.append("@HD\tVN:1.6\tSO:unsorted\tGO:query\n");
    for (const Target& t : targets) {
        out.append("@SQ\tSN:");
        out.append(t.name);
        out.append("\tLN:");
        put_int(out, t.len);
        out.push_back('\n');
    }
    // The read group is written as a whole header line, exactly as given.
    if (!read_group.empty()) out.append(read_group), out.push_back('\n');
    out.append("@PG\tID:tessiq\tPN:tessiq\tVN:");
    out.append(version);
    if (!command_line.empty()) {
        out.append("\tCL:");
        // Tabs and line breaks become spaces, so CL stays a single field on a single line.
        for (const char c : command_line) out.push_back(c == '\t' || c == '\n' || c == '\r' ? ' ' : c);
    }
    out.push_back('\n');
}

std::vector<uint16_t> sam_flags(std::span<const api::Mapping> maps) {
    std::vector<uint16_t> flags(maps.size());
    // Example: [primary, primary, non-primary] gives [0, SUPPLEMENTARY, SECONDARY], each with
    // REVERSE added for reverse-strand records. Only the first primary record stays primary.
    bool seen_primary = false;
    for (size_t i = 0; i < maps.size(); ++i) {
        const api::Mapping& m = maps[i];
        uint16_t f = m.strand ? SAM_REVERSE : 0;
        if (!m.is_primary)
            f |= SAM_SECONDARY;
        else if (seen_primary)
            f |= SAM_SUPPLEMENTARY;
        else
            seen_primary = true;
        flags[i] = f;
    }
    return flags;
}

void append_sam_unmapped(std::string& out, const Query& q, std::string_view read_group) {
    append_unmapped(out, q, read_group, nullptr);
}

void append_sam_record(std::string& out, const Query& q, const api::Mapping& m, uint16_t flag,
                       std::string_view sa, std::string_view read_group) {
    append_record(out, q, m, flag, sa, read_group, nullptr);
}

void append_sam(std::string& out, const Query& q, std::span<const api::Mapping> maps,
                std::string_view read_group) {
    append_query(out, q, maps, read_group, nullptr);
}

void append_sam_pair(std::string& out, const Query& q1, const Query& q2, const api::MapResult& r1,
                     const api::MapResult& r2, const api::PairInfo& info, std::string_view read_group) {
    // Both mates' fields are derived from both results before either query is written.
    const api::MateFields f1 = api::mate_fields(r1, r2, info, 0), f2 = api::mate_fields(r1, r2, info, 1);
    append_query(out, q1, r1, read_group, &f1);
    append_query(out, q2, r2, read_group, &f2);
}

std::array<uint16_t, 2> set_mate_fields(api::MapResult& r1, api::MapResult& r2, const api::PairInfo& info) {
    const api::MateFields f[2] = {api::mate_fields(r1, r2, info, 0), api::mate_fields(r1, r2, info, 1)};
    api::MapResult* own[2] = {&r1, &r2};
    // For each mate, its records receive the mate number (1 or 2), the proper flag, and the place
    // of the other mate's first record when it has one.
    for (int which = 0; which < 2; ++which) {
        const api::MapResult& mate = *own[1 - which];
        const std::vector<uint16_t> flags = sam_flags(*own[which]);
        for (size_t i = 0; i < own[which]->size(); ++i) {
            api::Mapping& m = (*own[which])[i];
            m.mate = static_cast<int8_t>(which + 1);
            m.is_proper_pair = info.proper;
            if (!mate.empty()) {
                m.mate_target_name = *mate.front().target_name;
                m.mate_target_start = mate.front().target_start;
                m.mate_strand = mate.front().strand;
            }
            // As in the SAM text, TLEN is kept only on each mate's primary record.
            m.template_len = flags[i] & (SAM_SECONDARY | SAM_SUPPLEMENTARY) ? 0 : f[which].tlen;
        }
    }
    // Returns each mate's pair flag bits from mate_fields.
    return {f[0].flag, f[1].flag};
}

}  // namespace tessiq::io
