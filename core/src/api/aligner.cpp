/*
 * Builds or loads an index, fills the options from a preset and sets the seeding mid_occ from that
 * index. Junction loaders replace the aligner's table. Every mapping call goes through map_core,
 * which checks options and switches and then maps the query with per-thread scratch buffers, or
 * takes kept chain-level mappings instead. It then processes the mappings and turns each result
 * and its mapq into a Mapping. Records on the same target share one name string, and chain-level
 * mappings are handed back only for queries left with an unaligned end.
 */
#include "api/aligner.h"

#include <algorithm>

#include "align/index.h"
#include "align/map.h"
#include "align/pipeline.h"
#include "fasta/reader.h"

namespace tessiq {

// Each byte indexes NT4_TABLE as unsigned char, so bytes above 127 do not become negative indices.
// The output has one code per input byte.
std::vector<uint8_t> encode_nt4(std::string_view bytes) {
    std::vector<uint8_t> out(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i)
        out[i] = static_cast<uint8_t>(NT4_TABLE[static_cast<unsigned char>(bytes[i])]);
    return out;
}


namespace api {

std::atomic<bool> FAULT_INJECTION{false};

namespace {

// Per-thread mapping buffers, reused from query to query so that short
// reads do not pay for allocating them. A nested call on the same thread
// (a worker helping out while it waits) gets buffers of its own.
struct Scratch {
    MapContext ctx;
    std::vector<uint8_t> window;
    bool busy = false;
};

// Hands out the thread's own Scratch when no lease on this thread holds it, and otherwise a fresh
// heap Scratch that the lease owns. busy keeps the thread's copy taken until the lease ends.
class ScratchLease {
public:
    ScratchLease() {
        thread_local Scratch mine;
        if (!mine.busy) {
            s_ = &mine;
        } else {
            own_ = std::make_unique<Scratch>();
            s_ = own_.get();
        }
        s_->busy = true;
    }
    ~ScratchLease() {
        s_->busy = false;
        // A huge query should not pin its buffers for the life of the thread.
        constexpr size_t LIMIT = size_t{64} << 20;
        if (s_->ctx.anchors.capacity() * sizeof(Minimizer) > LIMIT || s_->window.capacity() > LIMIT) {
            s_->ctx = MapContext();
            std::vector<uint8_t>().swap(s_->window);
        }
    }
    Scratch& operator*() { return *s_; }

private:
    Scratch* s_;
    std::unique_ptr<Scratch> own_;
};

// mid_occ is computed from the index after it is moved in, from min_mid_occ, max_mid_occ and
// 0.0002, and it overwrites whatever value the preset set.
Aligner finish(Index&& index, MapOptions options) {
    Aligner a;
    a.index = std::move(index);
    a.options = options;
    a.options.seeding.mid_occ =
        a.index.cal_mid_occ(a.options.seeding.min_mid_occ, a.options.seeding.max_mid_occ, 0.0002f);
    return a;
}

}  // namespace

// index_params is reset first, so the caller's earlier values do not mix with the preset's. A true
// return means the enum's own name was refused, which is raised as a FatalError rather than as bad
// input.
MapOptions prepare_options(Preset preset, IndexParams& index_params) {
    MapOptions o;
    index_params = IndexParams{};
    if (apply_preset_str(o, index_params, preset_name(preset)))
        throw FatalError("Preset enum variants are all recognized");
    return o;
}

Index index_fasta(const std::string& path, const IndexParams& ip, uint64_t memory_limit) {
    FastaFile file(path);
    NamedSequence rec;
    return Index::build(
        [&](TargetInput& out) {
            if (!file.next(rec)) return false;
            out.name = std::move(rec.first);
            out.seq = std::move(rec.second);
            out.borrowed = {};
            return true;
        },
        ip.w, ip.k, ip.is_hpc, ~uint64_t{0}, file.size_hint(), memory_limit);
}

Aligner Aligner::from_fasta(const std::string& path, Preset preset) {
    IndexParams ip;
    const MapOptions o = prepare_options(preset, ip);
    return finish(index_fasta(path, ip), o);
}

Aligner Aligner::from_index(const std::string& path, Preset preset, const LoadOptions& load) {
    return from_loaded_index(Index::load(path, load), preset);
}

// ip is filled and then dropped, since the loaded index is used as loaded.
Aligner Aligner::from_loaded_index(Index&& index, Preset preset) {
    IndexParams ip;
    return finish(std::move(index), prepare_options(preset, ip));
}

TargetNameMap Aligner::name_map() const {
    TargetNameMap names;
    // Where names repeat, the last target with that name wins.
    for (size_t i = 0; i < index.seqs.size(); ++i) names[index.seqs[i].name] = static_cast<uint32_t>(i);
    return names;
}

void Aligner::load_junctions_bed(const std::string& path) {
    junctions = load_bed_junctions(path, name_map(), index.seqs.size());
}

void Aligner::load_junctions_spsc(const std::string& path, std::optional<float> scale) {
    std::vector<uint64_t> lengths;
    lengths.reserve(index.seqs.size());
    for (const TargetSequence& t : index.seqs) lengths.push_back(t.len);
    const ScoringParams& s = options.scoring;
    // This is the larger of (gap_open2 + 1) / 2 - 1 and gap_open2 - gap_open in integer division:
    // gap_open2 = 24 and gap_open = 4 give max(11, 20) = 20.
    const int32_t max_score = std::max((s.gap_open2 + 1) / 2 - 1, s.gap_open2 - s.gap_open);
    junctions = load_spsc_scores(path, name_map(), index.seqs.size(), lengths, scale.value_or(0.7f), max_score);
}

void Aligner::check_can_map(const SwitchRecord& sw) const {
    // Options set field by field from C++ bypass the check at assignment.
    if (std::optional<std::string> err = validate(options))
        throw Error(ErrorKind::InvalidInput, "Invalid mapping options: " + *err);
    if (sw.do_cigar && !index.has_sequences())
        throw Error(ErrorKind::InvalidInput,
                    "The index holds no target bases (stripped, or saved without them), so base-level "
                    "alignment is impossible: create the aligner with do_cigar=False to map without it");
}

SwitchRecord Aligner::switches_with(std::optional<bool> cs_override, std::optional<bool> md_override) const {
    SwitchRecord sw = switches;
    if (cs_override) sw.do_cs = *cs_override;
    if (md_override) sw.do_md = *md_override;
    return sw;
}

MapResult Aligner::map_seq_with(std::string_view name, std::string_view seq, std::optional<bool> cs_override,
                                std::optional<bool> md_override) const {
    return map_seq_with_junctions(name, seq, junctions ? &*junctions : nullptr, cs_override, md_override);
}

MapResult Aligner::map_seq_with_junctions(std::string_view name, std::string_view seq, const JunctionDb* junc,
                                          std::optional<bool> cs_override, std::optional<bool> md_override) const {
    return map_core(name, seq, switches_with(cs_override, md_override), junc);
}

// Only the first primary, non-supplementary record decides, and with none the query is not
// flagged. With qlen 100, query_start 0 and query_end 95 the result is true.
bool has_unaligned_end(const MapResult& result, uint64_t qlen) {
    for (const Mapping& m : result)
        if (m.is_primary && !m.is_supplementary) return m.query_start > 0 || m.query_end < qlen;
    return false;
}

MapResult Aligner::map_seq_keeping(std::string_view name, std::string_view seq, std::optional<bool> cs_override,
                                   std::optional<bool> md_override, std::shared_ptr<const QueryMappings>& kept) const {
    // kept is written only when the result leaves an end unaligned; otherwise it keeps its value.
    return map_core(name, seq, switches_with(cs_override, md_override), junctions ? &*junctions : nullptr, &kept);
}

MapResult Aligner::realign_with_junctions(std::string_view seq, const QueryMappings& kept, const JunctionDb* junc,
                                          std::optional<bool> cs_override, std::optional<bool> md_override) const {
    // The empty name cannot trigger the fault hook, and the kept mappings take the place of
    // seeding and chaining.
    return map_core({}, seq, switches_with(cs_override, md_override), junc, nullptr, &kept);
}

MapResult Aligner::map_core(std::string_view name, std::string_view seq, const SwitchRecord& sw,
                            const JunctionDb* junc, std::shared_ptr<const QueryMappings>* keep,
                            const QueryMappings* reuse) const {
    check_can_map(sw);
    if (FAULT_INJECTION.load(std::memory_order_relaxed) && name == "tessiq:fatal")
        throw FatalError("injected fault");
    MapResult out;
    const int32_t max_qlen = options.filtering.max_qlen;
    // A query over a positive max_qlen, or one too long for 31-bit positions, gives an empty
    // result rather than an error.
    if (max_qlen > 0 && seq.size() > static_cast<uint64_t>(max_qlen)) return out;
    // Positions inside anchors are 31-bit: longer queries cannot be mapped.
    if (seq.size() >= (uint64_t{1} << 31)) return out;

    ScratchLease lease;
    Scratch& scratch = *lease;
    // Reused mappings are copied into the local qm, so processing never works on the caller's
    // object.
    QueryMappings qm = reuse ? *reuse : map_query(options, index, name, seq, scratch.ctx);
    ProcessedQuery pq = process_query_core(options, index, seq, scratch.window, junc, sw, qm);

    // Only results that have a mapq entry are reported.
    const size_t n = std::min(pq.results.size(), pq.mapq.size());
    out.reserve(n);
    // One name string per target among the query's mappings (a handful),
    // found in a short list: a table with a slot per target would cost more
    // than the mapping itself on a reference of many targets.
    std::vector<std::pair<uint64_t, std::shared_ptr<const std::string>>> names;
    for (size_t i = 0; i < n; ++i) {
        AlnResult& r = pq.results[i];
        Mapping m;
        const TargetSequence& t = index.seqs[r.target_id];
        // A linear search over this call's names; each new target gets one shared copy of its
        // name.
        auto named = std::find_if(names.begin(), names.end(), [&](const auto& e) { return e.first == r.target_id; });
        if (named == names.end())
            named = names.emplace(names.end(), r.target_id, std::make_shared<const std::string>(t.name));
        m.target_name = named->second;
        m.target_id = r.target_id;
        m.target_len = t.len;
        m.target_start = r.target_start;
        m.target_end = r.target_end;
        m.query_start = r.query_start;
        m.query_end = r.query_end;
        m.strand = r.strand;
        m.score = r.score;
        m.mapq = pq.mapq[i];
        m.is_primary = !r.is_secondary;
        m.is_supplementary = r.split_flags != 0;
        m.is_spliced = r.is_spliced;
        // trans_strand values 1 and 2 become strands 0 and 1; any other value leaves the field
        // empty.
        if (r.trans_strand == 1) m.trans_strand = 0;
        if (r.trans_strand == 2) m.trans_strand = 1;
        m.matches = r.matches;
        m.block_len = r.block_len;
        m.edit_distance = r.edit_distance;
        m.divergence = r.divergence;
        // An empty CIGAR, cs or MD stays absent even when its switch is on. Without eqx_cigar, =
        // and X are folded into M before the operations move into the record.
        if (sw.do_cigar && !r.cigar.empty()) {
            if (!sw.eqx_cigar) fold_to_m(r.cigar);
            m.cigar = std::move(r.cigar);
        }
        if (sw.do_cs && !r.cs.empty()) m.cs = std::move(r.cs);
        if (sw.do_md && !r.md.empty()) m.md = std::move(r.md);
        out.push_back(std::move(m));
    }
    // qm is moved only after its last use, and only for queries with an unaligned end.
    if (keep && has_unaligned_end(out, seq.size())) *keep = std::make_shared<const QueryMappings>(std::move(qm));
    return out;
}

}  // namespace api
}  // namespace tessiq
