// Private test module: options, presets, kernel switches, sorting
// and every chaining variant called directly.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <chrono>

#include "frame.h"
#include "testing_util.h"
#include "align/chain.h"
#include "align/chain_rmq.h"
#include "align/chain_simd.h"
#include "config/env_flags.h"
#include "align/sort.h"
#include "config/options.h"

namespace tessiqpy {
namespace {

using namespace testing;

// Field tables shared by the dict conversions in both directions.
#define TESSIQ_SEEDING(X) X(mid_occ) X(max_occ) X(max_max_occ) X(occ_dist) X(q_occ_frac) \
    X(min_mid_occ) X(max_mid_occ)
// Each X(name) is expanded with a caller-supplied macro, so the same list drives both
// options_to_dict and chaining_from_dict; a name here must match a ChainingParams member exactly
// or neither expansion compiles.
#define TESSIQ_CHAINING(X) X(min_cnt) X(min_chain_score) X(max_gap) X(max_gap_ref) X(max_dist_x) \
    X(max_dist_y) X(bandwidth) X(bandwidth_long) X(max_chain_skip) X(max_chain_iter)           \
    X(chn_pen_gap) X(chn_pen_skip) X(chain_gap_scale) X(rmq_rescue_size) X(rmq_rescue_ratio)   \
    X(rmq_inner_dist) X(rmq_size_cap)
#define TESSIQ_SCORING(X) X(match_score) X(mismatch_penalty) X(gap_open) X(gap_extend)      \
    X(gap_open2) X(gap_extend2) X(transition) X(ambig_penalty) X(noncanon_penalty) X(junc_bonus) \
    X(junc_pen)
#define TESSIQ_ALIGNMENT(X) X(zdrop) X(zdrop_inv) X(end_bonus) X(max_sw_mat) X(min_dp_max) \
    X(min_dp_len) X(anchor_ext_len) X(anchor_ext_shift) X(max_clip_ratio)
// These lists, apart from chaining, are only read here by options_to_dict, so a field left out of
// a list is simply absent from the exported dict rather than an error.
#define TESSIQ_FILTERING(X) X(best_n) X(pri_ratio) X(mask_level) X(mask_len) X(is_splice)   \
    X(alt_drop) X(seed) X(chain_skip_scale) X(max_qlen) X(jump_min_match)
#define TESSIQ_PAIRING(X) X(max_frag_len) X(pe_ori) X(pe_bonus)

// Builds one nested dict per option group plus the ungrouped top-level fields, so a test can
// compare whole option sets key by key after a preset is applied.
nb::dict options_to_dict(const tessiq::MapOptions& o) {
    nb::dict d, s, c, sc, a, f, p;
// PUT is redefined for each group because the member path differs; #name makes the dict key the
// C++ field name, e.g. X(max_gap) under the chaining list becomes c["max_gap"] =
// o.chaining.max_gap.
#define PUT(name) s[#name] = o.seeding.name;
    TESSIQ_SEEDING(PUT)
#undef PUT
#define PUT(name) c[#name] = o.chaining.name;
    TESSIQ_CHAINING(PUT)
#undef PUT
#define PUT(name) sc[#name] = o.scoring.name;
    TESSIQ_SCORING(PUT)
#undef PUT
#define PUT(name) a[#name] = o.alignment.name;
    TESSIQ_ALIGNMENT(PUT)
#undef PUT
#define PUT(name) f[#name] = o.filtering.name;
    TESSIQ_FILTERING(PUT)
#undef PUT
#define PUT(name) p[#name] = o.pairing.name;
    TESSIQ_PAIRING(PUT)
#undef PUT
    d["seeding"] = s, d["chaining"] = c, d["scoring"] = sc, d["alignment"] = a;
    // Comma operators join the assignments into one statement; each still stores its group dict
    // under its name, left to right.
    d["filtering"] = f, d["pairing"] = p;
    // mini_batch_size and flags live directly on MapOptions, outside every group, so they sit at
    // the top level of the dict.
    d["mini_batch_size"] = o.mini_batch_size;
    d["flags"] = o.flags;
    return d;
}

// Chaining parameters: base values, overridden by the dict's entries.
tessiq::ChainingParams chaining_from_dict(nb::handle overrides) {
    // A default-constructed ChainingParams supplies the base values; a None argument returns them
    // untouched.
    tessiq::ChainingParams c;
    if (overrides.is_none()) return c;
    // A non-dict argument makes this cast throw instead of being ignored, so a wrong type surfaces
    // in Python as an error.
    nb::dict d = nb::cast<nb::dict>(overrides);
    for (auto [key, value] : d) {
        const std::string k = nb::cast<std::string>(key);
        // Set by whichever GET expansion matches; field names are distinct, so at most one branch
        // fires per key.
        bool known = false;
// decltype picks each field's own declared type, so integer and floating fields each get the
// matching conversion; {"max_gap": 1000} ends up as c.max_gap = 1000.
#define GET(name)                                                    \
    if (k == #name) {                                                \
        c.name = nb::cast<decltype(tessiq::ChainingParams::name)>(value); \
        known = true;                                                \
    }
        // Expands to one independent if per chaining field; a key that matched none raises
        // KeyError next, so a misspelled override fails loudly instead of silently keeping the
        // base value.
        TESSIQ_CHAINING(GET)
#undef GET
        if (!known) raise(PyExc_KeyError, "unknown chaining parameter '" + k + "'");
    }
    // Entries not named in the dict keep their default values.
    return c;
}

// Returns (chains, anchors), with the anchors turned into Python pairs by to_pairs so the caller
// sees the same shape it passed in.
nb::tuple chain_result(const tessiq::ChainResult& r) {
    return nb::make_tuple(r.chains, to_pairs(r.anchors));
}

}  // namespace
}  // namespace tessiqpy

namespace tessiqpy {

// Registers the chaining-side test entry points on m; all of them work on fresh local state except
// the atomic and switch reads, which report process-wide settings.
void register_testing_chain(nb::module_& m) {
    m.def("apply_preset_str", [](const std::string& name) {
        // Options and index parameters start from defaults on every call, so presets never
        // accumulate across calls.
        tessiq::MapOptions o;
        tessiq::IndexParams ix;
        std::optional<std::string> error = tessiq::apply_preset_str(o, ix, name);
        if (error) raise(PyExc_ValueError, *error);
        // Result is (options dict, k, w, is_hpc); a failed name never reaches here because the
        // ValueError above raises first.
        return nb::make_tuple(options_to_dict(o), ix.k, ix.w, ix.is_hpc);
    });
    // Like apply_preset_str, but reports the options even when the name
    // fails, to show what a partly matched family wrote.
    m.def("apply_preset_partial", [](const std::string& name) {
        tessiq::MapOptions o;
        tessiq::IndexParams ix;
        std::optional<std::string> error = tessiq::apply_preset_str(o, ix, name);
        // The fifth element is the error text, or None when the name was accepted.
        return nb::make_tuple(options_to_dict(o), ix.k, ix.w, ix.is_hpc,
                              error ? nb::cast(*error) : nb::none());
    });
    // The defaults with no preset applied, as a baseline for preset comparisons.
    m.def("base_options", [] { return options_to_dict(tessiq::MapOptions{}); });
    m.def("preset_names", [] {
        std::vector<std::string> names;
        // Casting each index 0..PRESET_COUNT-1 to Preset assumes the enum values run contiguously
        // from zero.
        for (int i = 0; i < tessiq::PRESET_COUNT; ++i)
            names.push_back(tessiq::preset_name(static_cast<tessiq::Preset>(i)));
        return names;
    });
    // SIMD_CAP is atomic; load() reads its current value, which is converted to a plain int for
    // Python.
    m.def("simd_cap", [] { return int(tessiq::SIMD_CAP.load()); });
    m.def("cpu_features", [] {
        const auto& f = tessiq::cpu_features();
        nb::dict d;
        d["sse41"] = f.sse41, d["avx2"] = f.avx2, d["avx512f"] = f.avx512f, d["avx512bw"] = f.avx512bw;
        return d;
    });
    m.def("switches", [] {
        nb::dict d;
        // Reports the six listed environment switches, keyed by each one's variable name, with
        // whether it is on.
        for (const tessiq::EnvSwitch* s :
             {&tessiq::FORCE_SCALAR, &tessiq::COMPARE_SCALAR, &tessiq::FORCE_SSE, &tessiq::FORCE_AVX2,
              &tessiq::FORCE_AVX512, &tessiq::FORCE_SCALAR_CHAIN})
            d[s->variable()] = s->on();
        return d;
    });
    // Names the SIMD level the DP and chaining dispatchers would pick now, after capability and
    // switches are applied.
    m.def("dp_level", [] { return tessiq::simd_level_name(tessiq::select_dp_level()); });
    m.def("chain_level", [] { return tessiq::simd_level_name(tessiq::select_chain_level()); });

    m.def("approx_log2", &tessiq::approx_log2);
    m.def(
        "link_score",
        [](std::pair<uint64_t, uint64_t> i, std::pair<uint64_t, uint64_t> j, nb::handle params,
           bool is_cdna, int n_seg, int32_t max_dist_x, int32_t max_dist_y) {
            // The params dict is converted on every call, so a None argument scores with default
            // chaining parameters.
            const int32_t s = tessiq::link_score({i.first, i.second}, {j.first, j.second},
                                                 chaining_from_dict(params), is_cdna, n_seg,
                                                 max_dist_x, max_dist_y);
            // INVALID_LINK is mapped to None so Python sees "no link" rather than a sentinel
            // number.
            return s == tessiq::INVALID_LINK ? nb::none() : nb::cast(s);
        },
        nb::arg("i"), nb::arg("j"), nb::arg("params").none() = nb::none(),
        nb::arg("is_cdna") = false, nb::arg("n_seg") = 1, nb::arg("max_dist_x") = 5000,
        nb::arg("max_dist_y") = 5000);
    m.def(
        "chain",
        [](const std::string& variant, const std::vector<std::pair<uint64_t, uint64_t>>& in,
           nb::handle params, bool is_splice, int n_seg, int32_t max_dist_x, int32_t max_dist_y) {
            // Parameters and anchors are converted before the GIL is released, because both touch
            // Python objects.
            const tessiq::ChainingParams p = chaining_from_dict(params);
            const std::vector<tessiq::Minimizer> a = from_pairs(in);
            tessiq::ChainingBuffers b;
            tessiq::ChainResult r;
            {
                // Only C++ data is used inside this block; if the unknown-variant throw fires
                // here, unwinding destroys the guard and reacquires the GIL before the exception
                // reaches Python.
                nb::gil_scoped_release release;
                // The variants take different arguments: sse, avx2 and avx512 ignore is_splice and
                // n_seg, rmq also ignores both distance limits, and partitioned uses no buffers,
                // so those Python arguments are accepted but unused there.
                if (variant == "dispatch")
                    r = tessiq::chain_anchors(p, is_splice, n_seg, max_dist_x, max_dist_y, a.data(),
                                              a.size(), b);
                else if (variant == "scalar")
                    r = tessiq::chain_anchors_scalar(p, is_splice, n_seg, max_dist_x, max_dist_y,
                                                     a.data(), a.size(), b);
                else if (variant == "one_segment")
                    r = tessiq::chain_anchors_one_segment(p, is_splice, max_dist_x, max_dist_y, a.data(),
                                                          a.size(), b);
                else if (variant == "sse")
                    r = tessiq::chain_anchors_sse(p, max_dist_x, max_dist_y, a.data(), a.size(), b);
                else if (variant == "avx2")
                    r = tessiq::chain_anchors_avx2(p, max_dist_x, max_dist_y, a.data(), a.size(), b);
                else if (variant == "avx512")
                    r = tessiq::chain_anchors_avx512(p, max_dist_x, max_dist_y, a.data(), a.size(), b);
                else if (variant == "rmq")
                    r = tessiq::chain_anchors_rmq(p, a.data(), a.size(), b);
                else if (variant == "partitioned")
                    r = tessiq::chain_anchors_partitioned(p, max_dist_x, max_dist_y, a.data(),
                                                          a.size());
                else
                    throw tessiq::Error(tessiq::ErrorKind::InvalidInput,
                                        "unknown chainer '" + variant + "'");
            }
            // Converted back to Python objects only after the GIL has been reacquired at the end
            // of the block above.
            return chain_result(r);
        },
        nb::arg("variant"), nb::arg("anchors"), nb::arg("params").none() = nb::none(),
        nb::arg("is_splice") = false, nb::arg("n_seg") = 1, nb::arg("max_dist_x") = 5000,
        nb::arg("max_dist_y") = 5000);
    // Scores anchor i against each anchor in [start, end) with one batch kernel, returning just
    // that slice; any variant name other than sse, avx2 or avx512 falls to the scalar
    // chain_score_one loop instead of raising.
    m.def(
        "chain_batch",
        [](const std::string& variant, const std::vector<std::pair<uint64_t, uint64_t>>& in,
           size_t i, nb::handle params, int32_t max_dist_x, int32_t max_dist_y, size_t start,
           size_t end) {
            const tessiq::ChainingParams p = chaining_from_dict(params);
            const std::vector<tessiq::Minimizer> a = from_pairs(in);
            // The anchors are split into parallel int32 arrays, the layout BatchArgs points into.
            std::vector<int32_t> tpos(a.size()), qpos(a.size()), span(a.size()), tkey(a.size());
            for (size_t k = 0; k < a.size(); ++k) {
                tpos[k] = tessiq::anchor_tpos(a[k]);
                qpos[k] = tessiq::anchor_qpos(a[k]);
                span[k] = tessiq::anchor_span(a[k]);
                // tkey is the upper 32 bits of x, e.g. x = 0x0000000300000010 gives tkey 3.
                tkey[k] = static_cast<int32_t>(static_cast<uint32_t>(a[k].x >> 32));
            }
            // The range check runs after the arrays are built; empty input fails for any i, while
            // start == end passes and returns an empty list.
            if (i >= a.size() || start > end || end > a.size())
                raise(PyExc_IndexError, "batch range out of bounds");
            // Aggregate initialisation, so the order here must follow the order of BatchArgs'
            // members; anchor i's own qpos, tpos and tkey are the reference point for every score.
            tessiq::BatchArgs args{qpos.data(), tpos.data(), span.data(), tkey.data(), qpos[i],
                                   tpos[i], tkey[i], p.chn_pen_gap, p.chn_pen_skip, max_dist_x,
                                   max_dist_y, p.bandwidth};
            // Kernels write by absolute index j, so out spans the whole set and only [start, end)
            // is read back.
            std::vector<int32_t> out(a.size(), 0);
            if (variant == "sse")
                tessiq::compute_chain_scores_batch_sse(args, out.data(), start, end);
            else if (variant == "avx2")
                tessiq::compute_chain_scores_batch_avx2(args, out.data(), start, end);
            else if (variant == "avx512")
                tessiq::compute_chain_scores_batch_avx512(args, out.data(), start, end);
            else
                for (size_t j = start; j < end; ++j) out[j] = tessiq::chain_score_one(args, j);
            // E.g. start 2 and end 5 over 8 anchors returns out[2], out[3] and out[4].
            return std::vector<int32_t>(out.begin() + start, out.begin() + end);
        });
    // Seconds per pass over many anchor sets with one chainer, the sets
    // converted once up front; for the chaining benchmark.
    m.def("chain_timings", [](const std::string& variant,
                              const std::vector<std::vector<std::pair<uint64_t, uint64_t>>>& sets,
                              nb::handle params, uint64_t repeats) {
        // Conversion of every set happens before timing starts, so the measured passes cover
        // chaining alone.
        const tessiq::ChainingParams p = chaining_from_dict(params);
        std::vector<std::vector<tessiq::Minimizer>> a;
        for (const auto& s : sets) a.push_back(from_pairs(s));
        std::vector<double> seconds;
        uint64_t chained = 0;
        // The GIL stays released for the rest of the lambda; the returned pair is only turned into
        // Python objects after the lambda returns.
        nb::gil_scoped_release release;
        // One buffer object is shared by every set and every repeat.
        tessiq::ChainingBuffers b;
        // Each pass uses fixed arguments (no splice, one segment, distance limits 5000), and any
        // variant name not listed falls to rmq instead of raising.
        for (uint64_t r = 0; r < repeats; ++r) {
            const auto t0 = std::chrono::steady_clock::now();
            for (const auto& s : a) {
                tessiq::ChainResult res;
                if (variant == "scalar")
                    res = tessiq::chain_anchors_scalar(p, false, 1, 5000, 5000, s.data(), s.size(), b);
                else if (variant == "one_segment")
                    res = tessiq::chain_anchors_one_segment(p, false, 5000, 5000, s.data(), s.size(), b);
                else if (variant == "sse")
                    res = tessiq::chain_anchors_sse(p, 5000, 5000, s.data(), s.size(), b);
                else if (variant == "avx2")
                    res = tessiq::chain_anchors_avx2(p, 5000, 5000, s.data(), s.size(), b);
                else if (variant == "avx512")
                    res = tessiq::chain_anchors_avx512(p, 5000, 5000, s.data(), s.size(), b);
                else
                    res = tessiq::chain_anchors_rmq(p, s.data(), s.size(), b);
                // chained sums result sizes over every repeat, so it equals repeats times the
                // per-pass total; it also gives each chaining result a visible use.
                chained += res.anchors.size();
            }
            // duration<double> keeps the default ratio, so count() is in seconds.
            const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
            seconds.push_back(dt.count());
        }
        return std::make_pair(seconds, chained);
    });
    // The range-minimum tree, with a dump of its structure for invariant checks.
    nb::class_<tessiq::RmqTree>(m, "RmqTree")
        .def(nb::init<>())
        .def("insert", &tessiq::RmqTree::insert_elem)
        .def("erase", &tessiq::RmqTree::erase)
        .def("__len__", &tessiq::RmqTree::size)
        .def("range_min",
             [](const tessiq::RmqTree& tr, int32_t lo_y, uint32_t lo_i, int32_t hi_y, uint32_t hi_i) {
                 // range_min returns a node index or AVL_NIL; the found node is reported as (y, i,
                 // priority).
                 const uint32_t k = tr.range_min(lo_y, lo_i, hi_y, hi_i);
                 if (k == tessiq::AVL_NIL) return nb::object(nb::none());
                 const tessiq::AvlNode& nd = tr.node(k);
                 return nb::cast(std::make_tuple(nd.y, nd.i, nd.priority));
             })
        .def("below",
             [](const tessiq::RmqTree& tr, int32_t y, uint32_t i) {
                 std::vector<std::pair<int32_t, uint32_t>> out;
                 // Starts from the last node below (y, i) and steps back with prev, so the list
                 // comes out in descending key order.
                 for (uint32_t k = tr.last_below(y, i); k != tessiq::AVL_NIL; k = tr.prev(k))
                     out.emplace_back(tr.node(k).y, tr.node(k).i);
                 return out;
             })
        .def("dump", [](const tessiq::RmqTree& tr) {
            // (y, i, priority, balance, submin key, left key or None, right key or None), in order
            nb::list out;
            // Nodes are reported by their (y, i) key rather than by index, with None standing for
            // AVL_NIL.
            auto key = [&](uint32_t k) -> nb::object {
                if (k == tessiq::AVL_NIL) return nb::none();
                return nb::cast(std::make_pair(tr.node(k).y, tr.node(k).i));
            };
            // Iterative in-order walk: push the left spine, pop and visit, then continue with the
            // right child; keys (5,0) at the root with children (2,0) and (9,0) come out as (2,0),
            // (5,0), (9,0).
            std::vector<uint32_t> stack;
            uint32_t k = tr.root();
            while (k != tessiq::AVL_NIL || !stack.empty()) {
                while (k != tessiq::AVL_NIL) stack.push_back(k), k = tr.node(k).left;
                k = stack.back();
                stack.pop_back();
                const tessiq::AvlNode& nd = tr.node(k);
                // balance is widened to int so Python receives a plain number.
                out.append(nb::make_tuple(nd.y, nd.i, nd.priority, int(nd.balance), key(nd.submin),
                                          key(nd.left), key(nd.right)));
                k = nd.right;
            }
            // The root key comes first, so a checker can find the root and rebuild the tree from
            // the child keys.
            return nb::make_tuple(key(tr.root()), out);
        });
    // The anchors are sorted in a local copy and returned, leaving the caller's list untouched;
    // shift is passed straight to rs_sort.
    m.def("rs_sort", [](const std::vector<std::pair<uint64_t, uint64_t>>& in, unsigned shift) {
        std::vector<tessiq::Minimizer> a = from_pairs(in);
        tessiq::rs_sort(a.data(), a.size(), shift);
        return to_pairs(a);
    });
    // Same round trip as rs_sort, through sort_records.
    m.def("sort_records", [](const std::vector<std::pair<uint64_t, uint64_t>>& in) {
        std::vector<tessiq::Minimizer> a = from_pairs(in);
        tessiq::sort_records(a.data(), a.size());
        return to_pairs(a);
    });
}

}  // namespace tessiqpy
