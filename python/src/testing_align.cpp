// Private test module: base-level alignment. One call maps a query
// against a tessiqpy.Index and aligns every kept mapping in rank order with
// the single-mapping step (continuation pieces, strand choice and inversion
// step included, no filtering or re-ranking); others reach the helpers of
// anchor-guided alignment, the pipeline and mapping quality.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <deque>

#include "align/align_one.h"
#include "align/extend.h"
#include "align/junc.h"
#include "align/kernel_memo.h"
#include "align/mapq.h"
#include "align/pipeline.h"
#include "align/splice_rescue.h"
#include "align/py_index.h"
#include "api/aligner.h"
#include "frame.h"
#include "testing_options.h"
#include "testing_util.h"

namespace tessiqpy {
namespace {

using namespace testing;

const tessiq::Index& index_of(nb::handle h) { return nb::cast<PyIndex&>(h).core; }

tessiq::SwitchRecord switches_from(nb::dict d) {
    tessiq::SwitchRecord sw;
    for (auto [key, value] : d) {
        const std::string k = nb::cast<std::string>(key);
        const bool v = nb::cast<bool>(value);
        if (k == "do_cigar") sw.do_cigar = v;
        else if (k == "do_cs") sw.do_cs = v;
        else if (k == "cs_long") sw.cs_long = v;
        else if (k == "do_md") sw.do_md = v;
        else if (k == "do_ds") sw.do_ds = v;
        else if (k == "eqx_cigar") sw.eqx_cigar = v;
        else if (k == "keep_dp_max") sw.keep_dp_max = v;
        else raise(PyExc_KeyError, "unknown switch '" + k + "'");
    }
    return sw;
}

nb::dict recalc_dict(const tessiq::DpRecalcInfo& r) {
    nb::dict d;
    d["indel_log_sum"] = r.indel_log_sum;
    d["match_len"] = r.match_len;
    d["aligned_len"] = r.aligned_len;
    d["n_ambiguous"] = r.n_ambiguous;
    d["indel_len"] = r.indel_len;
    d["indel_count"] = r.indel_count;
    return d;
}

// The CIGAR as text: as the record would report it with `eqx` false (the
// operations are kept with =/X apart), as it stands with true.
nb::dict result_dict(const tessiq::AlnResult& r, bool eqx = true) {
    nb::dict d;
    d["cigar"] = tessiq::fmt_cigar(r.cigar, eqx);
#define PUT(name) d[#name] = r.name;
    PUT(cs) PUT(ds) PUT(md) PUT(target_id) PUT(anchor_count) PUT(matches) PUT(block_len)
    PUT(query_start) PUT(query_end) PUT(target_start) PUT(target_end) PUT(n_ambiguous) PUT(divergence)
    PUT(piece_score) PUT(chain_score) PUT(hash) PUT(score) PUT(edit_distance) PUT(dp_max) PUT(dp_max0)
    PUT(chain_n_sub) PUT(dp_sub_score) PUT(sub_score) PUT(n_sub) PUT(chain_divergence) PUT(strand)
    PUT(is_secondary) PUT(is_spliced) PUT(from_inversion) PUT(is_inversion) PUT(is_alt) PUT(is_primary)
    PUT(split_flags) PUT(split_depth) PUT(trans_strand)
#undef PUT
    d["chain_sub_score"] = r.chain_sub_score ? nb::cast(*r.chain_sub_score) : nb::none();
    return d;
}

// AlnResult fields that the mapping-quality and selection tests set.
tessiq::AlnResult result_from(nb::dict d) {
    tessiq::AlnResult r;
    for (auto [key, value] : d) {
        const std::string k = nb::cast<std::string>(key);
#define GET(name)                                              \
    if (k == #name) {                                          \
        r.name = nb::cast<decltype(r.name)>(value);            \
        continue;                                              \
    }
        if (k == "cigar") {
            r.cigar = tessiq::parse_cigar_string(nb::cast<std::string>(value));
            continue;
        }
        GET(target_id) GET(anchor_count) GET(matches) GET(block_len) GET(query_start)
        GET(query_end) GET(target_start) GET(target_end) GET(piece_score) GET(chain_score) GET(hash)
        GET(score) GET(dp_max) GET(dp_max0) GET(chain_n_sub) GET(dp_sub_score) GET(sub_score) GET(n_sub)
        GET(strand) GET(is_secondary) GET(is_spliced) GET(is_inversion) GET(is_alt) GET(is_primary)
        GET(split_flags) GET(split_depth) GET(n_ambiguous)
#undef GET
        if (k == "chain_sub_score") {
            if (!value.is_none()) r.chain_sub_score = nb::cast<int32_t>(value);
            continue;
        }
        raise(PyExc_KeyError, "unknown result field '" + k + "'");
    }
    return r;
}

tessiq::DpRecalcInfo recalc_from(nb::dict d) {
    tessiq::DpRecalcInfo r;
    for (auto [key, value] : d) {
        const std::string k = nb::cast<std::string>(key);
        if (k == "indel_log_sum") r.indel_log_sum = nb::cast<double>(value);
        else if (k == "match_len") r.match_len = nb::cast<uint32_t>(value);
        else if (k == "aligned_len") r.aligned_len = nb::cast<uint32_t>(value);
        else if (k == "n_ambiguous") r.n_ambiguous = nb::cast<uint32_t>(value);
        else if (k == "indel_len") r.indel_len = nb::cast<uint32_t>(value);
        else if (k == "indel_count") r.indel_count = nb::cast<uint32_t>(value);
        else raise(PyExc_KeyError, "unknown recalc field '" + k + "'");
    }
    return r;
}

std::vector<uint8_t> codes_of(nb::handle seq) {
    return tessiq::encode_nt4(as_bytes(seq, "seq"));
}

std::string cigar_text(const std::vector<uint32_t>& words) {
    static const char OPS[] = "MIDN???=X";
    std::string s;
    for (uint32_t w : words) s += std::to_string(w >> 4) + OPS[std::min<uint32_t>(w & 0xf, 8)];
    return s;
}

std::vector<uint32_t> packed_from_text(const std::string& text) {
    std::vector<uint32_t> out;
    uint32_t n = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            n = n * 10 + static_cast<uint32_t>(c - '0');
            continue;
        }
        uint32_t op = 0;
        switch (c) {
            case 'M': op = 0; break;
            case 'I': op = 1; break;
            case 'D': op = 2; break;
            case 'N': op = 3; break;
            case '=': op = 7; break;
            case 'X': op = 8; break;
            default: raise(PyExc_ValueError, std::string("bad CIGAR operation ") + c);
        }
        out.push_back(n << 4 | op);
        n = 0;
    }
    return out;
}

struct Loaded {
    std::optional<tessiq::JunctionDb> junctions;
};

// Junctions from a BED or SPSC path, as the facade would load them.
std::optional<tessiq::JunctionDb> load_junctions(const tessiq::Index& idx, const tessiq::MapOptions& o,
                                                 std::optional<std::string> bed,
                                                 std::optional<std::string> spsc) {
    if (!bed && !spsc) return std::nullopt;
    tessiq::TargetNameMap names;
    for (size_t i = 0; i < idx.seqs.size(); ++i) names[idx.seqs[i].name] = static_cast<uint32_t>(i);
    if (bed) return tessiq::load_bed_junctions(*bed, names, idx.seqs.size());
    std::vector<uint64_t> lens;
    for (const auto& t : idx.seqs) lens.push_back(t.len);
    const auto& s = o.scoring;
    return tessiq::load_spsc_scores(*spsc, names, idx.seqs.size(), lens, 0.7f,
                                    std::max((s.gap_open2 + 1) / 2 - 1, s.gap_open2 - s.gap_open));
}

// Every kept mapping of the query aligned in rank order, continuation
// pieces right after their mapping, as the pipeline's loop does.
void align_all(const tessiq::MapOptions& o, const tessiq::Index& idx, std::string_view n, std::string_view q,
               const tessiq::SwitchRecord& sw, const tessiq::JunctionDb* junc, std::vector<tessiq::AlnResult>& res,
               std::vector<tessiq::DpRecalcInfo>& rec) {
    tessiq::MapContext ctx;
    tessiq::QueryMappings qm = tessiq::map_query(o, idx, n, q, ctx);
    const std::vector<uint8_t> fwd = tessiq::encode_nt4(q);
    std::vector<uint8_t> rev(fwd.rbegin(), fwd.rend());
    for (uint8_t& c : rev) c = c < 4 ? static_cast<uint8_t>(3 - c) : 4;
    const tessiq::QueryContext qc{o, idx, tessiq::Codes(fwd), tessiq::Codes(rev), junc, sw, qm.squeezed_anchors};
    std::vector<uint8_t> window;
    std::deque<std::pair<tessiq::Mapping, uint8_t>> queue;
    for (auto& mp : qm.mappings) queue.emplace_back(std::move(mp), 0);
    const uint64_t both = tessiq::FLAG_SPLICE | tessiq::FLAG_SPLICE_FORWARD | tessiq::FLAG_SPLICE_REVERSE;
    while (!queue.empty()) {
        auto [mp, depth] = std::move(queue.front());
        queue.pop_front();
        tessiq::SingleAlignment sa;
        if ((o.flags & both) == both) {
            sa = tessiq::align_with_strand_choice(mp, qc, window);
        } else {
            sa = tessiq::align_single_mapping(mp, qc, window, o.flags);
            sa.result.trans_strand =
                (o.flags & tessiq::FLAG_SPLICE) ? ((o.flags & tessiq::FLAG_SPLICE_FORWARD) ? 1 : 2) : 0;
        }
        if (depth) {
            sa.result.split_flags |= tessiq::SPLIT_IS_CONTINUATION;
            sa.result.from_inversion = mp.from_inversion != 0;
        }
        sa.result.split_depth = depth;
        if (sa.continuation) {
            sa.result.split_flags |= tessiq::SPLIT_HAS_NEXT;
            queue.emplace_front(std::move(*sa.continuation), depth == 255 ? 255 : depth + 1);
        }
        res.push_back(std::move(sa.result));
        rec.push_back(sa.recalc);
        if (!(o.flags & (uint64_t{1} << 33))) tessiq::inversion_step(res, rec, qc);
    }
    // Texts for every result here, kept or not.
    for (tessiq::AlnResult& r : res) tessiq::make_texts(r, qc, window);
}

nb::list results_list(const std::vector<tessiq::AlnResult>& res, const std::vector<tessiq::DpRecalcInfo>& rec,
                      bool eqx) {
    nb::list out;
    for (size_t i = 0; i < res.size(); ++i) {
        nb::dict d = result_dict(res[i], eqx);
        d["recalc"] = recalc_dict(rec[i]);
        out.append(d);
    }
    return out;
}

}  // namespace

void register_testing_align(nb::module_& m) {
    // Where the spliced end rescue looks for an end (nt4 codes); `width`
    // 16, 32 or 64 forces the search's width (0: as the DP kernels run).
    m.def(
        "end_placements",
        [](nb::handle text, int64_t first, int64_t last, nb::handle pat, int64_t limit, int width) {
            const std::string_view t = as_bytes(text, "text"), q = as_bytes(pat, "pat");
            const auto len = static_cast<int64_t>(q.size());
            if (first < 0 || limit < 0 || last + len > static_cast<int64_t>(t.size()))
                raise(PyExc_ValueError, "placements outside the text");
            const tessiq::SimdLevel level = width == 64   ? tessiq::SimdLevel::Avx512
                                            : width == 32 ? tessiq::SimdLevel::Avx2
                                            : width == 16 ? tessiq::SimdLevel::Sse2
                                                          : tessiq::select_dp_level();
            return tessiq::end_placements(reinterpret_cast<const uint8_t*>(t.data()), first, last,
                                          reinterpret_cast<const uint8_t*>(q.data()), len, limit, level);
        },
        nb::arg("text"), nb::arg("first"), nb::arg("last"), nb::arg("pat"), nb::arg("limit"), nb::arg("width") = 0);
    m.def("arm_fault_injection", [](bool on) { tessiq::api::FAULT_INJECTION = on; });
    // Stage timing of base-level alignment (for the benchmark): switch it
    // on or off and read (and reset) the nanoseconds per stage.
    m.def("stage_timing", [](bool on) { tessiq::STAGE_TIMING = on; });
    m.def("stage_counters", [] {
        nb::dict d;
        d["left_ext"] = tessiq::PC_LEFT_EXT_NS.exchange(0);
        d["gap_fill"] = tessiq::PC_GAP_FILL_NS.exchange(0);
        d["right_ext"] = tessiq::PC_RIGHT_EXT_NS.exchange(0);
        d["texts"] = tessiq::PC_TEXT_NS.exchange(0);
        d["kernel_memo_hits"] = tessiq::PC_KERNEL_MEMO_HITS.exchange(0);
        return d;
    });
    // The per-query memo of kernel results: switched off, every kernel call
    // runs (the results must not change); and the memo itself, filled with
    // (numbers, query, target, junctions, score) entries and probed (with
    // `colliding`, every input hashes alike, so lookups compare inputs).
    m.def("set_kernel_memo", [](bool on) { return tessiq::KERNEL_MEMO.exchange(on); }, nb::arg("on"));
    m.def(
        "kernel_memo_find",
        [](const std::vector<std::tuple<std::vector<int64_t>, nb::bytes, nb::bytes, nb::bytes, int32_t>>& stored,
           const std::vector<int64_t>& numbers, nb::bytes query, nb::bytes target,
           nb::bytes junctions, bool colliding) -> std::optional<int32_t> {
            auto span = [](const nb::bytes& b) {
                return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.c_str()), b.size());
            };
            tessiq::KernelMemo memo = colliding ? tessiq::KernelMemo::colliding() : tessiq::KernelMemo();
            for (const auto& [n, q, t, j, score] : stored) {
                tessiq::DpResult r;
                r.score = score;
                memo.add({n, span(q), span(t), span(j)}, r);
            }
            const tessiq::DpResult* hit = memo.find({numbers, span(query), span(target), span(junctions)});
            if (!hit) return std::nullopt;
            return hit->score;
        },
        nb::arg("stored"), nb::arg("numbers"), nb::arg("query"), nb::arg("target"), nb::arg("junctions"),
        nb::arg("colliding") = false);
    m.def(
        "align_mappings",
        [](nb::handle index, nb::handle name, nb::handle seq, const std::string& preset, nb::dict overrides,
           nb::dict switches, std::optional<std::string> bed, std::optional<std::string> spsc) {
            const tessiq::Index& idx = index_of(index);
            const tessiq::MapOptions o = prepare(idx, preset, overrides);
            const tessiq::SwitchRecord sw = switches_from(switches);
            const std::string_view q = as_bytes(seq, "seq");
            const std::string_view n = as_bytes(name, "name");
            const std::optional<tessiq::JunctionDb> junc = load_junctions(idx, o, bed, spsc);
            std::vector<tessiq::AlnResult> res;
            std::vector<tessiq::DpRecalcInfo> rec;
            {
                nb::gil_scoped_release release;
                align_all(o, idx, n, q, sw, junc ? &*junc : nullptr, res, rec);
            }
            return results_list(res, rec, sw.eqx_cigar);
        },
        nb::arg("index"), nb::arg("name"), nb::arg("seq"), nb::arg("preset") = "map-ont",
        nb::arg("options") = nb::dict(), nb::arg("switches") = nb::dict(), nb::arg("bed").none() = nb::none(),
        nb::arg("spsc").none() = nb::none());

    // The same for many reads with options prepared once: one list of
    // results per read.
    m.def(
        "align_reads",
        [](nb::handle index, nb::handle reads, const std::string& preset, nb::dict overrides, nb::dict switches,
           std::optional<std::string> bed, std::optional<std::string> spsc) {
            const tessiq::Index& idx = index_of(index);
            const tessiq::MapOptions o = prepare(idx, preset, overrides);
            const tessiq::SwitchRecord sw = switches_from(switches);
            PairList list = as_pair_list(reads, "reads");
            const std::optional<tessiq::JunctionDb> junc = load_junctions(idx, o, bed, spsc);
            std::vector<std::vector<tessiq::AlnResult>> res(list.items.size());
            std::vector<std::vector<tessiq::DpRecalcInfo>> rec(list.items.size());
            {
                nb::gil_scoped_release release;
                for (size_t i = 0; i < list.items.size(); ++i)
                    align_all(o, idx, list.items[i].first, list.items[i].second, sw, junc ? &*junc : nullptr,
                              res[i], rec[i]);
            }
            nb::list out;
            for (size_t i = 0; i < res.size(); ++i) out.append(results_list(res[i], rec[i], sw.eqx_cigar));
            return out;
        },
        nb::arg("index"), nb::arg("reads"), nb::arg("preset") = "map-ont", nb::arg("options") = nb::dict(),
        nb::arg("switches") = nb::dict(), nb::arg("bed").none() = nb::none(), nb::arg("spsc").none() = nb::none());

    // The whole pipeline for one query: results in final order with their
    // qualities, parents and first-primary flags. With `again`, the results
    // of a second alignment of the same chain-level mappings.
    m.def(
        "process_query",
        [](nb::handle index, nb::handle name, nb::handle seq, const std::string& preset, nb::dict overrides,
           nb::dict switches, std::optional<std::string> bed, std::optional<std::string> spsc, bool again) {
            const tessiq::Index& idx = index_of(index);
            const tessiq::MapOptions o = prepare(idx, preset, overrides);
            const tessiq::SwitchRecord sw = switches_from(switches);
            const std::string_view q = as_bytes(seq, "seq");
            const std::string_view n = as_bytes(name, "name");
            const std::optional<tessiq::JunctionDb> junc = load_junctions(idx, o, bed, spsc);
            tessiq::ProcessedQuery pq;
            {
                nb::gil_scoped_release release;
                tessiq::MapContext ctx;
                std::vector<uint8_t> window;
                tessiq::QueryMappings qm = tessiq::map_query(o, idx, n, q, ctx);
                pq = tessiq::process_query_core(o, idx, q, window, junc ? &*junc : nullptr, sw, qm);
                if (again) pq = tessiq::process_query_core(o, idx, q, window, junc ? &*junc : nullptr, sw, qm);
            }
            nb::list out;
            for (size_t i = 0; i < pq.results.size(); ++i) {
                nb::dict d = result_dict(pq.results[i], sw.eqx_cigar);
                d["mapq"] = pq.mapq[i];
                d["parent"] = pq.parents.size() > i && pq.parents[i] != tessiq::NO_PARENT
                                  ? nb::cast(pq.parents[i])
                                  : nb::none();
                d["first_primary"] = pq.first_primary[i];
                out.append(d);
            }
            return out;
        },
        nb::arg("index"), nb::arg("name"), nb::arg("seq"), nb::arg("preset") = "map-ont",
        nb::arg("options") = nb::dict(), nb::arg("switches") = nb::dict(), nb::arg("bed").none() = nb::none(),
        nb::arg("spsc").none() = nb::none(), nb::arg("again") = false);

    // align_anchors on explicit inputs: anchors (target positions relative
    // to the window), query and window as base letters.
    m.def(
        "align_anchors",
        [](const Pairs& anchors, nb::handle query, nb::handle window, nb::handle index, const std::string& preset,
           nb::dict overrides, nb::dict bounds) {
            const tessiq::MapOptions o = prepare(index_of(index), preset, overrides);
            std::vector<tessiq::Minimizer> a = from_pairs(anchors);
            const std::vector<uint8_t> qc = codes_of(query), wc = codes_of(window);
            tessiq::ExtensionBounds b;
            b.target_hi = static_cast<int32_t>(wc.size());
            b.query_hi = static_cast<int32_t>(qc.size());
            b.flags = o.flags;
            b.kmer_size = static_cast<int32_t>(index_of(index).kmer_size);
            for (auto [key, value] : bounds) {
                const std::string k = nb::cast<std::string>(key);
                if (k == "target_lo") b.target_lo = nb::cast<int32_t>(value);
                else if (k == "query_lo") b.query_lo = nb::cast<int32_t>(value);
                else if (k == "target_hi") b.target_hi = nb::cast<int32_t>(value);
                else if (k == "query_hi") b.query_hi = nb::cast<int32_t>(value);
                else if (k == "window_offset") b.window_offset = nb::cast<int64_t>(value);
                else if (k == "strand") b.strand = nb::cast<uint8_t>(value);
                else if (k == "from_inversion") b.from_inversion = nb::cast<bool>(value);
                else if (k == "is_hpc") b.is_hpc = nb::cast<bool>(value);
                else if (k == "kmer_size") b.kmer_size = nb::cast<int32_t>(value);
                else raise(PyExc_KeyError, "unknown bound '" + k + "'");
            }
            tessiq::AlignResult r = tessiq::align_anchors(a, qc, wc, o, b);
            nb::dict d;
            d["cigar"] = tessiq::fmt_cigar(r.cigar, true);
            d["query_start"] = r.query_start, d["query_end"] = r.query_end;
            d["target_start"] = r.target_start, d["target_end"] = r.target_end;
            d["score"] = r.score;
            d["has_remainder"] = r.has_remainder;
            d["anchor_start"] = r.anchor_start;
            d["remainder"] = r.remainder ? nb::cast(to_pairs(*r.remainder)) : nb::none();
            d["remainder_is_inversion"] = r.remainder_is_inversion;
            d["anchors"] = to_pairs(a);
            return d;
        },
        nb::arg("anchors"), nb::arg("query"), nb::arg("window"), nb::arg("index"), nb::arg("preset") = "map-ont",
        nb::arg("options") = nb::dict(), nb::arg("bounds") = nb::dict());

    m.def("fix_bad_ends", [](const Pairs& anchors, int32_t bw, int32_t min_match) {
        const std::vector<tessiq::Minimizer> a = from_pairs(anchors);
        return tessiq::fix_bad_ends(a.data(), a.size(), bw, min_match);
    });
    m.def("fix_cigar", [](const std::string& cigar, nb::handle query, nb::handle target, int64_t qs, int64_t ts) {
        std::vector<uint32_t> words = packed_from_text(cigar);
        const std::vector<uint8_t> q = codes_of(query), t = codes_of(target);
        const auto [dq, dt] = tessiq::fix_cigar(words, q, t, qs, ts);
        return nb::make_tuple(cigar_text(words), dq, dt);
    });
    m.def(
        "test_zdrop",
        [](nb::handle query, nb::handle target, const std::string& cigar, nb::handle index, const std::string& preset,
           nb::dict overrides) {
            const tessiq::MapOptions o = prepare(index_of(index), preset, overrides);
            const std::vector<uint8_t> q = codes_of(query), t = codes_of(target);
            const tessiq::ScoreMatrix mat = tessiq::build_score_matrix(o.scoring);
            return tessiq::test_zdrop(q, t, packed_from_text(cigar), mat.data(), o);
        },
        nb::arg("query"), nb::arg("target"), nb::arg("cigar"), nb::arg("index"), nb::arg("preset") = "map-ont",
        nb::arg("options") = nb::dict());
    m.def("compute_seed_extension_score",
          [](nb::handle query, nb::handle target, std::pair<uint64_t, uint64_t> anchor, int32_t ext_len,
             int32_t match, int32_t mismatch, int32_t gap_open, int32_t gap_extend) {
              const std::vector<uint8_t> q = codes_of(query), t = codes_of(target);
              tessiq::ScoringParams s;
              s.match_score = match, s.mismatch_penalty = mismatch;
              const tessiq::ScoreMatrix mat = tessiq::build_score_matrix(s);
              return tessiq::compute_seed_extension_score(q, t, {anchor.first, anchor.second}, ext_len, mat.data(),
                                                          gap_open, gap_extend);
          });
    m.def("build_score_matrix", [](int32_t a, int32_t b, int32_t transition, int32_t ambig) {
        tessiq::ScoringParams s;
        s.match_score = a, s.mismatch_penalty = b, s.transition = transition, s.ambig_penalty = ambig;
        const tessiq::ScoreMatrix m = tessiq::build_score_matrix(s);
        return std::vector<int>(m.begin(), m.end());
    });
    m.def(
        "compute_mapping_qualities",
        [](const std::vector<nb::dict>& results, const std::vector<int64_t>& parents, nb::handle index,
           const std::string& preset, nb::dict overrides, float rep_len) {
            const tessiq::MapOptions o = prepare(index_of(index), preset, overrides);
            std::vector<tessiq::AlnResult> rs;
            for (const auto& d : results) rs.push_back(result_from(d));
            std::vector<uint64_t> ps;
            for (int64_t p : parents) ps.push_back(p < 0 ? tessiq::NO_PARENT : static_cast<uint64_t>(p));
            return tessiq::compute_mapping_qualities(rs, ps, o, rep_len);
        },
        nb::arg("results"), nb::arg("parents"), nb::arg("index"), nb::arg("preset") = "map-ont",
        nb::arg("options") = nb::dict(), nb::arg("rep_len") = 0.0f);
    m.def("update_dp_max", [](std::vector<int32_t> dp, const std::vector<nb::dict>& recalc,
                              const std::vector<uint64_t>& qs, const std::vector<uint64_t>& qe, uint64_t qlen,
                              int32_t a, int32_t b) {
        std::vector<tessiq::DpRecalcInfo> r;
        for (const auto& d : recalc) r.push_back(recalc_from(d));
        tessiq::update_dp_max(dp, r, qs, qe, qlen, a, b);
        return dp;
    });
    m.def(
        "filter_alignment_results",
        [](const std::vector<nb::dict>& results, nb::handle index, const std::string& preset, nb::dict overrides,
           uint64_t qlen) {
            const tessiq::MapOptions o = prepare(index_of(index), preset, overrides);
            std::vector<tessiq::AlnResult> rs;
            for (const auto& d : results) rs.push_back(result_from(d));
            std::vector<tessiq::DpRecalcInfo> rec(rs.size());
            tessiq::filter_alignment_results(rs, rec, o, qlen);
            nb::list out;
            for (const auto& r : rs) out.append(result_dict(r));
            return out;
        },
        nb::arg("results"), nb::arg("index"), nb::arg("preset") = "map-ont", nb::arg("options") = nb::dict(),
        nb::arg("qlen") = 0);
    m.def(
        "assign_parents_and_select",
        [](const std::vector<nb::dict>& results, nb::handle index, const std::string& preset, nb::dict overrides) {
            const tessiq::Index& idx = index_of(index);
            const tessiq::MapOptions o = prepare(idx, preset, overrides);
            std::vector<tessiq::AlnResult> rs;
            for (const auto& d : results) rs.push_back(result_from(d));
            const std::vector<uint64_t> parents = tessiq::assign_parents_and_select(rs, o, idx.kmer_size);
            nb::list out;
            for (const auto& r : rs) out.append(result_dict(r));
            return nb::make_tuple(out, parents);
        },
        nb::arg("results"), nb::arg("index"), nb::arg("preset") = "map-ont", nb::arg("options") = nb::dict());
}

}  // namespace tessiqpy
