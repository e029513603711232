/*
 * Gathers per-read mapping figures into RunStats and writes them as JSON. add() takes one query
 * with its records: it updates the counters, fills the sparse Histograms from each read's first
 * primary record, counts introns from CIGAR N operations, and records aligned target bases as
 * (target << 32 | bin, bases) events rather than dense bins. merge() sums counters, histograms and
 * pair tallies, adds the other part's dense coverage bin by bin, and folds that part's events into
 * this part's dense coverage. to_json expands every histogram densely and joins coverage with any
 * events not yet merged, so it works on a part filled only by add().
 */
#include "io/run_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "io/text.h"

namespace tessiq::io {

void Histogram::merge(const Histogram& o) {
    // Values are kept as already clamped by add(), so summing per value is enough.
    for (const auto& [v, n] : o.counts) counts[v] += n;
}

uint64_t Histogram::total() const {
    uint64_t n = 0;
    for (const auto& [v, c] : counts) n += c;
    return n;
}

std::vector<uint64_t> Histogram::dense() const {
    // Example: counts {3: 2, 7: 1} give [0, 0, 0, 2, 0, 0, 0, 1]. No counts give an empty vector.
    std::vector<uint64_t> out(counts.empty() ? 0 : counts.rbegin()->first + 1, 0);
    for (const auto& [v, n] : counts) out[v] = n;
    return out;
}

namespace {
// Spans past this are not kept by the tally (they only skew its figures).
constexpr uint64_t TALLY_SPAN_LIMIT = uint64_t{1} << 20;
}  // namespace

void PairTally::add(const api::PairInfo& info) {
    ++pairs;
    // Each mate placed by rescue counts once, so one pair can add two.
    rescued += static_cast<uint64_t>(info.rescued[0]) + static_cast<uint64_t>(info.rescued[1]);
    if (!info.proper) return;
    ++proper;
    // A negative span is counted as 0. Spans of 2^20 or more still count as proper but get no
    // slot.
    const uint64_t s = static_cast<uint64_t>(std::max<int64_t>(0, info.span));
    if (s >= TALLY_SPAN_LIMIT) return;
    if (span_counts.size() <= s) span_counts.resize(s + 1);
    ++span_counts[s];
}

void PairTally::merge(const PairTally& o) {
    pairs += o.pairs, proper += o.proper, rescued += o.rescued;
    // The longer tally sets the length, and any missing slots count as zero.
    if (span_counts.size() < o.span_counts.size()) span_counts.resize(o.span_counts.size());
    for (size_t i = 0; i < o.span_counts.size(); ++i) span_counts[i] += o.span_counts[i];
}

double PairTally::span_median() const {
    uint64_t n = 0;
    for (const uint64_t c : span_counts) n += c;
    if (n == 0) return 0;
    // The mean of the two middle values when n is even.
    const uint64_t lo = (n - 1) / 2, hi = n / 2;
    uint64_t seen = 0;
    double a = -1, b = -1;
    for (size_t i = 0; i < span_counts.size() && b < 0; ++i) {
        seen += span_counts[i];
        if (a < 0 && seen > lo) a = static_cast<double>(i);
        if (seen > hi) b = static_cast<double>(i);
    }
    return (a + b) / 2;
}

// This is the sample standard deviation, dividing by n − 1. Fewer than two spans give 0. The
// max(0, …) keeps rounding from producing the root of a tiny negative value.
double PairTally::span_sd() const {
    double n = 0, sum = 0, sum2 = 0;
    for (size_t i = 0; i < span_counts.size(); ++i) {
        const double c = static_cast<double>(span_counts[i]), v = static_cast<double>(i);
        n += c, sum += c * v, sum2 += c * v * v;
    }
    if (n < 2) return 0;
    const double mean = sum / n;
    return std::sqrt(std::max(0.0, (sum2 - n * mean * mean) / (n - 1)));
}

namespace {

// Target bases [start, start + len) of target `id` as coverage events, one
// per bin they touch.
void cover(std::vector<std::pair<uint64_t, uint64_t>>& events, uint64_t id, uint64_t start, uint64_t len) {
    while (len > 0) {
        // Example: with 10,000-base bins, start 9990 and len 30 make 10 bases in bin 0, then 20 in
        // bin 1. A piece that extends the last event's key is added to that event rather than
        // appended.
        const uint64_t bin = start / RunStats::COVERAGE_BIN;
        const uint64_t take = std::min(len, (bin + 1) * RunStats::COVERAGE_BIN - start);
        if (!events.empty() && events.back().first == ((id << 32) | bin))
            events.back().second += take;
        else
            events.emplace_back((id << 32) | bin, take);
        start += take, len -= take;
    }
}

// Whether the intron [start, end) of target `id` reads GT..AG on either
// strand (CT..AC on the forward one).
bool canonical_intron(const Index& index, uint32_t id, uint64_t start, uint64_t end) {
    // Four bases are needed so the donor and acceptor dinucleotides do not overlap. Without
    // reference bases, no intron is canonical.
    if (end < start + 4 || !index.has_sequences()) return false;
    const std::vector<uint8_t> donor = index.get_region_nt4(id, start, start + 2);
    const std::vector<uint8_t> acceptor = index.get_region_nt4(id, end - 2, end);
    // Codes: A 0, C 1, G 2, T 3.
    const bool forward = donor[0] == 2 && donor[1] == 3 && acceptor[0] == 0 && acceptor[1] == 2;
    // This is CT at the donor and AC at the acceptor: GT..AG read on the other strand.
    const bool reverse = donor[0] == 1 && donor[1] == 3 && acceptor[0] == 0 && acceptor[1] == 1;
    return forward || reverse;
}

// Coverage events added into per-target bins.
void add_events(std::vector<std::vector<uint64_t>>& coverage,
                const std::vector<std::pair<uint64_t, uint64_t>>& events) {
    for (const auto& [key, n] : events) {
        // The low 32 bits hold the bin and the high bits the target, as cover() packed them.
        const uint64_t id = key >> 32, b = key & 0xffffffffu;
        if (coverage.size() <= id) coverage.resize(id + 1);
        if (coverage[id].size() <= b) coverage[id].resize(b + 1);
        coverage[id][b] += n;
    }
}

}  // namespace

void RunStats::add(const Index* index, const Query& q, const api::MapResult& records) {
    // Without reference bases, introns are still counted, but motifs_known turns false and the
    // JSON gives the canonical count as null.
    const bool motifs = index && index->has_sequences();
    ++reads;
    bases += q.seq.size();
    bool primary_seen = false, supplementary_seen = false;
    for (const api::Mapping& m : records) {
        // Non-primary records count as secondary and add nothing else.
        if (!m.is_primary) {
            ++secondary;
            continue;
        }
        if (m.is_supplementary) {
            ++supplementary;
            supplementary_seen = true;
        }
        // Coverage: the target bases the record aligns.
        uint64_t at = m.target_start;
        // Only M, = and X add coverage. D and N move along the target without covering it. I, S, H
        // and other operations leave the target position unchanged.
        if (m.cigar) {
            for (const CigarOp& op : *m.cigar) {
                if (op.op == 'M' || op.op == '=' || op.op == 'X') {
                    cover(coverage_events, m.target_id, at, op.len);
                    at += op.len;
                } else if (op.op == 'D' || op.op == 'N') {
                    // Introns are counted from the first primary, non-supplementary record only.
                    if (op.op == 'N' && !m.is_supplementary && !primary_seen) {
                        ++introns;
                        if (motifs)
                            canonical_introns +=
                                canonical_intron(*index, static_cast<uint32_t>(m.target_id), at, at + op.len);
                        else
                            motifs_known = false;
                    }
                    at += op.len;
                }
            }
        } else {
            // A record without a CIGAR covers its whole target interval.
            cover(coverage_events, m.target_id, m.target_start, m.target_end - m.target_start);
        }
        // Histograms come only from the read's first primary, non-supplementary record.
        if (m.is_supplementary || primary_seen) continue;
        primary_seen = true;
        // MAPQ is clamped at both ends, to 0..255.
        mapq.add(static_cast<uint64_t>(std::max(0, m.mapq)), 255);
        // Example: 950 matches over a 1000-column block give 950. A zero block length is skipped,
        // which avoids dividing by zero.
        if (m.block_len > 0) identity_permille.add(m.matches * 1000 / m.block_len, 1000);
        aligned_length.add(m.query_end - m.query_start, LENGTH_LIMIT);
    }
    // A read is mapped when it has a primary, non-supplementary record. Otherwise it is unmapped,
    // even if it has secondary records.
    if (primary_seen) {
        ++mapped;
        mapped_bases += q.seq.size();
        read_length_mapped.add(q.seq.size(), LENGTH_LIMIT);
    } else {
        ++unmapped;
        read_length_unmapped.add(q.seq.size(), LENGTH_LIMIT);
    }
    // The bool adds 0 or 1.
    reads_with_supplementary += supplementary_seen;
}

void RunStats::merge(const RunStats& o) {
    reads += o.reads, bases += o.bases;
    mapped += o.mapped, unmapped += o.unmapped, mapped_bases += o.mapped_bases;
    secondary += o.secondary, supplementary += o.supplementary;
    reads_with_supplementary += o.reads_with_supplementary;
    mapq.merge(o.mapq);
    identity_permille.merge(o.identity_permille);
    aligned_length.merge(o.aligned_length);
    read_length_mapped.merge(o.read_length_mapped);
    read_length_unmapped.merge(o.read_length_unmapped);
    introns += o.introns, canonical_introns += o.canonical_introns;
    // Canonical counts are known for the whole only if every merged part knew its motifs.
    motifs_known = motifs_known && o.motifs_known;
    pairs.merge(o.pairs);
    if (coverage.size() < o.coverage.size()) coverage.resize(o.coverage.size());
    for (size_t id = 0; id < o.coverage.size(); ++id) {
        std::vector<uint64_t>& bins = coverage[id];
        if (bins.size() < o.coverage[id].size()) bins.resize(o.coverage[id].size());
        for (size_t b = 0; b < o.coverage[id].size(); ++b) bins[b] += o.coverage[id][b];
    }
    // The other part's events go into this part's dense bins. This part's own unmerged events stay
    // in coverage_events.
    add_events(coverage, o.coverage_events);
}

namespace {

// Writes "name": [a, b, …]. No counts give "name": [].
void json_counts(std::string& out, const char* name, const std::vector<uint64_t>& counts) {
    out += '"';
    out += name;
    out += "\": [";
    for (size_t i = 0; i < counts.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(counts[i]);
    }
    out += ']';
}

void json_string(std::string& out, std::string_view s) {
    out += '"';
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", u);
            out += buf;
        } else {
            out += c;
        }
    }
    out += '"';
}

// Six significant digits: 312.5 gives "312.5" and 1234567 gives "1.23457e+06".
std::string number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

}  // namespace

std::string RunStats::to_json(const std::vector<TargetSequence>& seqs) const {
    // Each field ends with ",\n". The targets list, written last without field(), is what closes
    // the object without a trailing comma.
    std::string out = "{\n";
    const auto field = [&](const char* name, const std::string& value) {
        out += "  \"";
        out += name;
        out += "\": ";
        out += value;
        out += ",\n";
    };
    field("format", "\"tessiq-stats\"");
    field("version", std::to_string(SCHEMA_VERSION));
    field("reads", std::to_string(reads));
    field("bases", std::to_string(bases));
    field("mapped", std::to_string(mapped));
    field("unmapped", std::to_string(unmapped));
    field("mapped_bases", std::to_string(mapped_bases));
    field("secondary", std::to_string(secondary));
    field("supplementary", std::to_string(supplementary));
    field("reads_with_supplementary", std::to_string(reads_with_supplementary));
    field("length_limit", std::to_string(LENGTH_LIMIT));
    const std::pair<const char*, const Histogram*> hists[] = {
        {"mapq", &mapq},
        {"identity_permille", &identity_permille},
        {"aligned_length", &aligned_length},
        {"read_length_mapped", &read_length_mapped},
        {"read_length_unmapped", &read_length_unmapped}};
    for (const auto& [name, h] : hists) {
        out += "  ";
        // Each histogram is written densely from value 0, so the position in the list is the
        // value.
        json_counts(out, name, h->dense());
        out += ",\n";
    }
    field("introns", "{\"count\": " + std::to_string(introns) + ", \"canonical\": " +
                         (motifs_known ? std::to_string(canonical_introns) : std::string("null")) + "}");
    // The pairs object appears only when at least one pair was tallied.
    if (pairs.pairs) {
        std::string p = "{\"pairs\": " + std::to_string(pairs.pairs) + ", \"proper\": " + std::to_string(pairs.proper) +
                        ", \"rescued\": " + std::to_string(pairs.rescued) + ", \"span_median\": " +
                        number(pairs.span_median()) + ", \"span_sd\": " + number(pairs.span_sd()) + ", ";
        json_counts(p, "span_counts", pairs.span_counts);
        field("pairs", p + "}");
    }
    field("coverage_bin", std::to_string(COVERAGE_BIN));
    // Events not merged yet (a part filled by add() alone) count too.
    RunStats all;
    all.coverage = coverage;
    add_events(all.coverage, coverage_events);
    out += "  \"targets\": [";
    for (size_t id = 0; id < seqs.size(); ++id) {
        out += id ? ",\n    {" : "\n    {";
        out += "\"name\": ";
        json_string(out, seqs[id].name);
        out += ", \"length\": " + std::to_string(seqs[id].len) + ", ";
        // Every bin of the target, zeros included.
        std::vector<uint64_t> bins((seqs[id].len + COVERAGE_BIN - 1) / COVERAGE_BIN, 0);
        if (id < all.coverage.size())
            for (size_t b = 0; b < all.coverage[id].size() && b < bins.size(); ++b) bins[b] = all.coverage[id][b];
        json_counts(out, "aligned_bases", bins);
        out += '}';
    }
    // With no targets the list closes on the same line as it opens.
    out += seqs.empty() ? "]\n}\n" : "\n  ]\n}\n";
    return out;
}

}  // namespace tessiq::io
