// What a mapping run came to, gathered while its records are written: reads
// in, mapped and unmapped, secondary and supplementary records, mapping
// quality, identity and length histograms, coverage of each target in fixed
// bins, introns seen, and for pairs the pair tally. Each worker chunk fills
// its own part; parts merge in any order into the same figures, so the
// parts of a batch, of a run's batches or of a cluster's partitions give
// one run's statistics.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "api/aligner.h"
#include "api/pairing.h"
#include "io/query.h"

namespace tessiq::io {

// Counts by value; values past `limit` count at `limit`. Kept sparse (a
// chunk's part of long reads sees a few lengths of tens of kilobases).
struct TESSIQ_API Histogram {
    std::map<uint64_t, uint64_t> counts;
    void add(uint64_t value, uint64_t limit, uint64_t n = 1) { counts[std::min(value, limit)] += n; }
    void merge(const Histogram& other);
    uint64_t total() const;
    // Index = value, up to the largest value counted.
    std::vector<uint64_t> dense() const;
};

// The pairs of a run: counts and the spans of proper pairs.
struct TESSIQ_API PairTally {
    uint64_t pairs = 0, proper = 0, rescued = 0;  // rescued: mates placed by the rescue DP
    std::vector<uint64_t> span_counts;            // proper pairs by fragment span
    void add(const api::PairInfo& info);
    void merge(const PairTally& other);
    double span_median() const;
    double span_sd() const;
};

struct TESSIQ_API RunStats {
    // Coverage bins of this many target bases (the last bin of a target is
    // shorter).
    static constexpr uint64_t COVERAGE_BIN = 10000;
    // Lengths past this count in the last slot of their histograms.
    static constexpr uint64_t LENGTH_LIMIT = 1000000;

    uint64_t reads = 0, bases = 0;
    uint64_t mapped = 0, unmapped = 0;  // reads with and without a primary record
    uint64_t mapped_bases = 0;          // bases of the mapped reads
    uint64_t secondary = 0, supplementary = 0;  // records
    uint64_t reads_with_supplementary = 0;
    Histogram mapq;              // of each mapped read's primary record
    Histogram identity_permille; // matches per 1000 alignment columns of the primary record
    Histogram aligned_length;    // query bases the primary record aligns
    Histogram read_length_mapped, read_length_unmapped;
    uint64_t introns = 0, canonical_introns = 0;  // N operations of primary records; GT-AG (or CT-AC)
    PairTally pairs;
    // Aligned target bases (M, =, X) of primary and supplementary records
    // per bin: coverage[id] holds target id's bins. A part filled by add()
    // keeps (target << 32 | bin, bases) events instead, which merge() adds
    // in: a chunk's part then costs what its reads touch, not the genome.
    std::vector<std::vector<uint64_t>> coverage;
    std::vector<std::pair<uint64_t, uint64_t>> coverage_events;

    // One query and its records (primary first, as the aligner gives them).
    // Without the reference's bases (`index` null or stripped) introns are
    // counted but their motifs are unknown.
    void add(const Index* index, const Query& q, const api::MapResult& records);
    void add(const api::Aligner& aligner, const Query& q, const api::MapResult& records) {
        add(&aligner.index, q, records);
    }
    bool motifs_known = true;
    void merge(const RunStats& other);
    // The statistics as JSON (`schema` below), with the targets' names and
    // lengths from the aligner's index.
    std::string to_json(const std::vector<TargetSequence>& targets) const;
    std::string to_json(const api::Aligner& aligner) const { return to_json(aligner.index.seqs); }
    static constexpr int SCHEMA_VERSION = 1;
};

}  // namespace tessiq::io
