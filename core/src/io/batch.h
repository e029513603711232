// The batch driver: a batch of queries mapped on the shared worker pool, each
// query's results handed to a sink (result records, SAM/PAF text, columns).
// Every batch mapping goes through it: Aligner.map_batch and map_table, the
// command line and the Dask partitions. It owns the cutting into chunks, the
// order in which sinks see queries, and the two passes of junction learning
// (the learning itself is align/junc_learn's).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/aligner.h"
#include "api/pairing.h"
#include "io/query.h"
#include "io/reads.h"
#include "io/run_stats.h"

namespace tessiq::io {

// The queries of a batch; read from worker threads.
class TESSIQ_API QuerySource {
public:
    virtual ~QuerySource() = default;
    virtual size_t size() const = 0;
    virtual Query at(size_t i) const = 0;
};

// The reads of a ReadBatch, with their qualities.
class TESSIQ_API BatchReads final : public QuerySource {
public:
    explicit BatchReads(const ReadBatch& batch) : batch_(batch) {}
    size_t size() const override { return batch_.size(); }
    Query at(size_t i) const override { return batch_.query(i); }

private:
    const ReadBatch& batch_;
};

// (name, bases) pairs, without qualities.
class TESSIQ_API NamedSequences final : public QuerySource {
public:
    using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;
    explicit NamedSequences(const Pairs& pairs) : pairs_(pairs) {}
    size_t size() const override { return pairs_.size(); }
    Query at(size_t i) const override { return {pairs_[i].first, pairs_[i].second, {}}; }

private:
    const Pairs& pairs_;
};

// Receives every query's results, each query once.
class TESSIQ_API ResultSink {
public:
    virtual ~ResultSink() = default;
    // Before any query: how many chunks the batch is cut into (chunk c holds
    // a run of queries after those of chunk c - 1), so that a sink can keep
    // a part per chunk and join the parts in order.
    virtual void start(size_t chunks) { (void)chunks; }
    // Query i of chunk `chunk` and its results, best first. Called on worker
    // threads: the queries of one chunk in input order on one thread,
    // different chunks at the same time.
    virtual void take(size_t chunk, size_t i, const Query& q, api::MapResult&& results) = 0;
};

struct BatchSettings {
    // Replace the aligner's do_cs and do_md when given.
    std::optional<bool> cs, md;
    // Map by the names decoded as UTF-8 (invalid bytes replaced), as a
    // single-query call maps them; else by the bytes as read. The name
    // seeds tie-breaking, so the two give the same results for UTF-8 names.
    bool decode_names = false;
    // Spliced short reads: introns that the batch's spliced primary
    // alignments show are offered to a second pass over the reads whose
    // primary alignment left an end unaligned (has_unaligned_end), so that
    // ends too short to align alone are placed; one read's results then
    // depend on the others.
    bool learn_junctions = false;
    // With learn_junctions: a table carried from batch to batch (the command
    // line's). The batch's introns are added to it and the second pass uses
    // them all; while it is empty the aligner's junctions are its start.
    // Null: the batch learns alone, on top of the aligner's junctions.
    JunctionDb* learned = nullptr;
};

// Maps every query and hands each one's results to `sink`. An error of any
// query (a FatalError, a sink's refusal) is rethrown here once the running
// chunks are done.
TESSIQ_API void map_batch(const api::Aligner& aligner, const QuerySource& queries, const BatchSettings& settings,
                          ResultSink& sink);

// The results of every query, in input order (Aligner.map_batch): names
// decoded as a single-query call decodes them.
TESSIQ_API std::vector<api::MapResult> map_results(const api::Aligner& aligner, const NamedSequences::Pairs& queries,
                                                   bool learn_junctions = false);

enum class TextFormat { Paf, Sam };

struct TextOptions {
    TextFormat format = TextFormat::Paf;
    bool cs = false;  // compute cs strings
    bool md = false;  // compute MD strings
    std::string read_group;  // SAM: the ID every record's RG tag names (empty: no tag)
};

// The records of every read, in input order, formatted on the workers that
// map them. With `learned` (spliced short reads), introns the batch shows
// are added to it, and reads that leave an end unaligned are mapped again
// with all introns learned so far (those of earlier batches included).
// `stats`, when given, gains the batch's reads and records.
TESSIQ_API std::string map_to_text(const api::Aligner& aligner, const ReadBatch& batch, const TextOptions& opt,
                                   JunctionDb* learned = nullptr, RunStats* stats = nullptr);

// Receives every pair's results, each pair once (as ResultSink: chunk c
// holds a run of pairs after those of chunk c - 1; called on workers).
class TESSIQ_API PairSink {
public:
    virtual ~PairSink() = default;
    virtual void start(size_t chunks) { (void)chunks; }
    virtual void take(size_t chunk, size_t i, const Query& q1, const Query& q2, api::MapResult&& r1,
                      api::MapResult&& r2, const api::PairInfo& info) = 0;
};


// Maps pairs: `mates` holds mate 1 and mate 2 of pair i at 2i and 2i + 1
// (an odd count is refused, Error(InvalidInput)). The insert-size model is
// estimated from the batch's first pairs (more of them when those give too
// few confident pairs; the whole batch when junctions are learned, which
// needs every read mapped first); then every pair is mapped if it was not
// yet, paired and handed to `sink` on the workers. A mate maps as map_batch
// maps any query. `model`, when given, receives the model used.
TESSIQ_API void map_pairs(const api::Aligner& aligner, const QuerySource& mates, const BatchSettings& settings,
                          PairSink& sink, api::InsertModel* model = nullptr);

// The SAM records of every pair of an interleaved batch, mate 1 then mate 2
// (PAF: each mate's lines, as single-end reads give them but placed by the
// pairing). `tally`, when given, gains the batch's pairs.
TESSIQ_API std::string map_pairs_to_text(const api::Aligner& aligner, const ReadBatch& interleaved,
                                         const TextOptions& opt, JunctionDb* learned = nullptr,
                                         PairTally* tally = nullptr, RunStats* stats = nullptr);

// An index built from a FASTA file (plain or gzip) with the preset's k, w
// and compression, or the given k and w; a FASTQ file gives an index of its
// reads (read overlaps map reads against reads), read strictly: a cut or
// malformed record throws FastxError instead of being dropped. Throws
// Error(Io). A FASTA file's index is built within `memory_limit` bytes
// when one is given (0: none), by filling the seed table in parts.
TESSIQ_API Index build_index(const std::string& path, Preset preset, std::optional<uint64_t> k,
                             std::optional<uint64_t> w, uint64_t memory_limit = 0);

}  // namespace tessiq::io
