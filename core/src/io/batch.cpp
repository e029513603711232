#include "io/batch.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include <zlib.h>

#include "align/junc_learn.h"
#include "align/map.h"
#include "fasta/reader.h"
#include "io/paf.h"
#include "io/sam.h"
#include "util/thread_pool.h"
#include "util/utf8.h"

namespace tessiq::io {

namespace {

// Queries per pool hand-out: several for short reads, which would otherwise
// pay the scheduling cost one by one; long reads still spread evenly.
size_t grain_for(size_t n, const ThreadPool& pool) {
    return std::clamp<size_t>(n / (pool.num_threads() * 64), 1, 16);
}

// The name a query is mapped by (`buf` holds a decoded one).
std::string_view mapping_name(const Query& q, bool decode, std::string& buf) {
    if (!decode) return q.name;
    buf = utf8_lossy(q.name);
    return buf;
}

// The introns that the batch's spliced primary alignments show, on top of
// `base`.
JunctionDb learn_from(const api::Aligner& aligner, const std::vector<api::MapResult>& results,
                      const JunctionDb* base) {
    JunctionLearner learner(aligner.index, base);
    for (const api::MapResult& r : results)
        for (const api::Mapping& m : r)
            if (m.is_primary && m.is_spliced && m.cigar) learner.add(m.target_id, m.target_start, *m.cigar);
    return std::move(learner).finish();
}

// One query mapped alone, as every batch maps it (`buf` holds a decoded name).
api::MapResult map_one(const api::Aligner& aligner, const Query& q, const BatchSettings& s, std::string& buf) {
    return aligner.map_seq_with(mapping_name(q, s.decode_names, buf), q.seq, s.cs, s.md);
}

class ResultList final : public ResultSink {
public:
    explicit ResultList(size_t n) : out(n) {}
    void take(size_t, size_t i, const Query&, api::MapResult&& results) override { out[i] = std::move(results); }
    std::vector<api::MapResult> out;
};

// SAM or PAF records, a string per chunk, joined in order at the end.
class TextSink final : public ResultSink {
public:
    TextSink(const TextOptions& opt, const api::Aligner& aligner, RunStats* stats)
        : opt_(opt), aligner_(aligner), stats_(stats) {}
    void start(size_t chunks) override {
        parts_.resize(chunks);
        if (stats_) stat_parts_.resize(chunks);
    }
    void take(size_t chunk, size_t, const Query& q, api::MapResult&& r) override {
        if (opt_.format == TextFormat::Sam)
            append_sam(parts_[chunk], q, r, opt_.read_group);
        else
            append_paf(parts_[chunk], q.name, q.seq.size(), r);
        if (stats_) stat_parts_[chunk].add(aligner_, q, r);
    }
    std::string joined() && {
        if (stats_)
            for (const RunStats& part : stat_parts_) stats_->merge(part);
        size_t total = 0;
        for (const std::string& p : parts_) total += p.size();
        std::string out;
        out.reserve(total);
        for (std::string& p : parts_) {
            out.append(p);
            std::string().swap(p);
        }
        return out;
    }

private:
    const TextOptions& opt_;
    const api::Aligner& aligner_;
    RunStats* stats_;
    std::vector<std::string> parts_;
    std::vector<RunStats> stat_parts_;
};

}  // namespace

void map_batch(const api::Aligner& aligner, const QuerySource& queries, const BatchSettings& s, ResultSink& sink) {
    const size_t n = queries.size();
    ThreadPool& pool = ThreadPool::global();
    const size_t grain = grain_for(n, pool);
    const size_t chunks = (n + grain - 1) / grain;
    sink.start(chunks);
    // Chunk c: queries [c * grain, end_of(c)).
    const auto end_of = [&](size_t c) { return std::min(n, (c + 1) * grain); };
    if (!s.learn_junctions) {
        pool.parallel_for(chunks, [&](size_t c) {
            std::string name;
            for (size_t i = c * grain; i < end_of(c); ++i) {
                const Query q = queries.at(i);
                sink.take(c, i, q, map_one(aligner, q, s, name));
            }
        });
        return;
    }
    // First pass: every query, keeping the chain-level mappings of those
    // left with an unaligned end.
    std::vector<api::MapResult> results(n);
    std::vector<std::shared_ptr<const QueryMappings>> kept(n);
    pool.parallel_for(chunks, [&](size_t c) {
        std::string name;
        for (size_t i = c * grain; i < end_of(c); ++i) {
            const Query q = queries.at(i);
            results[i] = aligner.map_seq_keeping(mapping_name(q, s.decode_names, name), q.seq, s.cs, s.md, kept[i]);
        }
    });
    const JunctionDb* own = aligner.junctions ? &*aligner.junctions : nullptr;
    JunctionDb batch_only;
    JunctionDb& learned = s.learned ? *s.learned : batch_only;
    const bool carried = learned.is_bed() && !std::get<JunctionDb::Bed>(learned.data).empty();
    learned = learn_from(aligner, results, carried ? &learned : own);
    // Second pass: those queries aligned again, offered every intron learned.
    std::vector<size_t> again;
    for (size_t i = 0; i < n; ++i)
        if (kept[i]) again.push_back(i);
    pool.parallel_for(
        again.size(),
        [&](size_t k) {
            const size_t i = again[k];
            results[i] = aligner.realign_with_junctions(queries.at(i).seq, *kept[i], &learned, s.cs, s.md);
            kept[i].reset();
        },
        grain);
    pool.parallel_for(chunks, [&](size_t c) {
        for (size_t i = c * grain; i < end_of(c); ++i) sink.take(c, i, queries.at(i), std::move(results[i]));
    });
}

std::vector<api::MapResult> map_results(const api::Aligner& aligner, const NamedSequences::Pairs& queries,
                                        bool learn_junctions) {
    BatchSettings s;
    s.decode_names = true;
    s.learn_junctions = learn_junctions;
    ResultList sink(queries.size());
    map_batch(aligner, NamedSequences(queries), s, sink);
    return std::move(sink.out);
}

namespace {
// The settings of the command's text paths: its cs/MD switches, and junction
// learning across batches when it keeps a learned table.
BatchSettings text_settings(const TextOptions& opt, JunctionDb* learned) {
    BatchSettings s;
    s.cs = opt.cs;
    s.md = opt.md;
    s.learn_junctions = learned != nullptr;
    s.learned = learned;
    return s;
}
}  // namespace

std::string map_to_text(const api::Aligner& aligner, const ReadBatch& batch, const TextOptions& opt,
                        JunctionDb* learned, RunStats* stats) {
    TextSink sink(opt, aligner, stats);
    map_batch(aligner, BatchReads(batch), text_settings(opt, learned), sink);
    return std::move(sink).joined();
}

namespace {

class PairText final : public PairSink {
public:
    PairText(const TextOptions& opt, const api::Aligner& aligner, bool stats) : opt_(opt), aligner_(aligner), stats_(stats) {}
    void start(size_t chunks) override {
        parts_.resize(chunks);
        tallies_.resize(chunks);
        if (stats_) stat_parts_.resize(chunks);
    }
    void take(size_t chunk, size_t, const Query& q1, const Query& q2, api::MapResult&& r1, api::MapResult&& r2,
              const api::PairInfo& info) override {
        std::string& out = parts_[chunk];
        if (opt_.format == TextFormat::Sam) {
            append_sam_pair(out, q1, q2, r1, r2, info, opt_.read_group);
        } else {
            append_paf(out, q1.name, q1.seq.size(), r1);
            append_paf(out, q2.name, q2.seq.size(), r2);
        }
        tallies_[chunk].add(info);
        if (stats_) {
            RunStats& st = stat_parts_[chunk];
            st.add(aligner_, q1, r1);
            st.add(aligner_, q2, r2);
            st.pairs.add(info);
        }
    }
    std::string joined(PairTally* tally, RunStats* stats) && {
        std::string out;
        for (std::string& p : parts_) {
            out.append(p);
            std::string().swap(p);
        }
        if (tally)
            for (const PairTally& t : tallies_) tally->merge(t);
        if (stats)
            for (const RunStats& part : stat_parts_) stats->merge(part);
        return out;
    }

private:
    const TextOptions& opt_;
    const api::Aligner& aligner_;
    bool stats_;
    std::vector<std::string> parts_;
    std::vector<PairTally> tallies_;
    std::vector<RunStats> stat_parts_;
};

// The queries [first, first + count) of another source.
class QueryRange final : public QuerySource {
public:
    QueryRange(const QuerySource& all, size_t first, size_t count) : all_(all), first_(first), count_(count) {}
    size_t size() const override { return count_; }
    Query at(size_t i) const override { return all_.at(first_ + i); }

private:
    const QuerySource& all_;
    size_t first_, count_;
};

// The insert-size model rests on the first pairs of a batch, mapped and held
// until it is known; the rest are mapped, paired and handed on one by one,
// so a batch never holds every mate's results at once (holding them cost
// more in allocation and page faults than the pairing itself). A batch whose
// first pairs give too few confident ones offers four times as many, and so
// on up to the whole batch.
constexpr size_t MODEL_PAIRS = 2048;

}  // namespace

void map_pairs(const api::Aligner& aligner, const QuerySource& mates, const BatchSettings& s, PairSink& sink,
               api::InsertModel* model_out) {
    const size_t n = mates.size();
    if (n % 2) throw Error(ErrorKind::InvalidInput, "a batch of pairs holds an odd number of mates");
    const size_t pairs = n / 2;
    // Junction learning needs every read mapped before any is final, so the
    // whole batch is held then.
    size_t held = s.learn_junctions ? pairs : std::min(pairs, MODEL_PAIRS);
    std::vector<api::MapResult> head;
    api::InsertModel model;
    for (size_t done = 0;;) {
        ResultList part(2 * (held - done));
        map_batch(aligner, QueryRange(mates, 2 * done, 2 * (held - done)), s, part);
        std::move(part.out.begin(), part.out.end(), std::back_inserter(head));
        done = held;
        model = api::estimate_insert_model(head, aligner.options.pairing);
        if (model.pairs_used > 0 || held == pairs) break;
        held = std::min(pairs, held * 4);
    }
    if (model_out) *model_out = model;
    SwitchRecord sw = aligner.switches;
    if (s.cs) sw.do_cs = *s.cs;
    if (s.md) sw.do_md = *s.md;
    ThreadPool& pool = ThreadPool::global();
    const size_t grain = grain_for(pairs, pool);
    const size_t chunks = (pairs + grain - 1) / grain;
    sink.start(chunks);
    pool.parallel_for(chunks, [&](size_t c) {
        std::string name;
        api::MapResult own1, own2;
        for (size_t i = c * grain; i < std::min(pairs, (c + 1) * grain); ++i) {
            const Query q1 = mates.at(2 * i), q2 = mates.at(2 * i + 1);
            const bool was_held = i < held;
            if (!was_held) {
                own1 = map_one(aligner, q1, s, name);
                own2 = map_one(aligner, q2, s, name);
            }
            api::MapResult& r1 = was_held ? head[2 * i] : own1;
            api::MapResult& r2 = was_held ? head[2 * i + 1] : own2;
            const api::PairInfo info = api::pair_mates(aligner, model, q1.seq, q2.seq, r1, r2, sw);
            sink.take(c, i, q1, q2, std::move(r1), std::move(r2), info);
        }
    });
}

std::string map_pairs_to_text(const api::Aligner& aligner, const ReadBatch& interleaved, const TextOptions& opt,
                              JunctionDb* learned, PairTally* tally, RunStats* stats) {
    PairText sink(opt, aligner, stats != nullptr);
    map_pairs(aligner, BatchReads(interleaved), text_settings(opt, learned), sink);
    return std::move(sink).joined(tally, stats);
}

namespace {

// The first byte of the file's text, inflated when it is gzip data (-1
// when there is none or it cannot be read).
int first_text_byte(const std::string& path) {
    gzFile f = gzopen(path.c_str(), "rb");
    if (!f) return -1;
    const int c = gzgetc(f);
    gzclose(f);
    return c;
}

}  // namespace

Index build_index(const std::string& path, Preset preset, std::optional<uint64_t> k,
                  std::optional<uint64_t> w, uint64_t memory_limit) {
    IndexParams ip;
    api::prepare_options(preset, ip);
    if (k) ip.k = static_cast<decltype(ip.k)>(*k);
    if (w) ip.w = static_cast<decltype(ip.w)>(*w);
    // FASTQ, plain or gzip: the reads themselves (read overlaps map reads
    // against reads), as the read parser gives them.
    if (first_text_byte(path) == '@') {
        std::unique_ptr<Reader> reader = open(path, /*strict=*/true);
        Record rec;
        return Index::build(
            [&](TargetInput& out) {
                if (!reader->read_next(rec)) return false;
                out.name = std::move(rec.name);
                out.seq = std::move(rec.sequence);
                out.borrowed = {};
                return true;
            },
            ip.w, ip.k, ip.is_hpc, ~uint64_t{0}, 0);
    }
    return api::index_fasta(path, ip, memory_limit);
}

}  // namespace tessiq::io
