// Private test module: seed collection and chain-level mapping
// against a tessiqpy.Index, with options prepared as an aligner prepares them.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include "align/extend.h"
#include "align/map.h"
#include "align/py_index.h"
#include "align/seed.h"
#include <chrono>

#include "frame.h"
#include "testing_options.h"
#include "testing_util.h"

namespace tessiqpy {
namespace {

using namespace testing;

// Exposes seeding and chain-level mapping to tests and benchmarks, always against the core of a
// tessiqpy.Index. Options come from prepare, using a preset name plus overrides, so each entry
// point sees the options an aligner would derive for that index. Mapping results become dicts
// through mapping_dict, with or without anchors. map_query and map_reads release the GIL while
// mapping; map_reads also switches global stage timing on and sums the per-stage times.
// map_counters reads global performance counters.
const tessiq::Index& index_of(nb::handle h) { return nb::cast<PyIndex&>(h).core; }

// Writes the same field names as the filter test module's mapping_to, listed out here. Anchors are
// included only when with_anchors is set.
nb::dict mapping_dict(const tessiq::Mapping& m, bool with_anchors) {
    nb::dict d;
#define PUT(name) d[#name] = m.name;
    PUT(target_id) PUT(query_start) PUT(query_end) PUT(target_start) PUT(target_end)
    PUT(anchor_offset) PUT(squeezed_offset) PUT(parent) PUT(score) PUT(chain_score)
    PUT(anchor_count) PUT(hash) PUT(n_sub) PUT(bound_target_start) PUT(bound_query_start)
    PUT(bound_target_end) PUT(bound_query_end) PUT(divergence) PUT(strand) PUT(is_secondary)
    PUT(is_inversion_candidate) PUT(from_inversion) PUT(is_alt)
#undef PUT
    d["sub_score"] = m.sub_score ? nb::cast(*m.sub_score) : nb::none();
    if (with_anchors) d["anchors"] = to_pairs(m.anchors);
    return d;
}

// For example, secs 2 and nanos 500000000 give 2.5.
double seconds(const tessiq::Duration& d) { return double(d.secs) + d.nanos * 1e-9; }

}  // namespace

void register_testing_map(nb::module_& m) {
    m.def("filter_minimizers_by_occ", [](const Pairs& in, uint64_t q_occ_max, float frac) {
        std::vector<tessiq::Minimizer> v;
        // Each input pair fills the Minimizer's two fields in order.
        for (auto [x, y] : in) v.push_back({x, y});
        tessiq::filter_minimizers_by_occ(v, q_occ_max, frac);
        return to_pairs(v);
    });
    m.def(
        "collect_anchor_matches",
        [](nb::handle index, uint64_t qlen, const Pairs& mins, uint64_t max_max_occ,
           int32_t occ_dist, uint64_t max_occ) {
            std::vector<tessiq::Minimizer> v;
            for (auto [x, y] : mins) v.push_back({x, y});
            std::vector<uint64_t> mini_pos;
            tessiq::SeedScratch scratch;
            // Returns the anchor count and rep_len, and fills mini_pos. scratch.matched then holds
            // the minimizers that were kept, reported by their mini_index.
            const auto [n_a, rep_len] = tessiq::collect_anchor_matches(
                max_max_occ, occ_dist, index_of(index), qlen, v, mini_pos, max_occ, scratch);
            std::vector<uint64_t> kept;
            for (const auto& s : scratch.matched) kept.push_back(s.mini_index);
            return nb::make_tuple(n_a, rep_len, mini_pos, kept);
        });
    m.def(
        "collect_seeds",
        [](nb::handle index, nb::handle seq, std::optional<std::string> name,
           const std::string& preset, bool heap, nb::dict overrides) {
            const tessiq::Index& idx = index_of(index);
            const tessiq::MapOptions o = prepare(idx, preset, overrides);
            const std::string_view s = as_bytes(seq, "seq");
            std::vector<tessiq::Minimizer> mins, anchors;
            // Sketches with the index's own window size, k-mer size and homopolymer setting, so
            // the query minimizers are comparable with those stored in the index.
            tessiq::sketch_sequence_impl(reinterpret_cast<const uint8_t*>(s.data()), s.size(),
                                         idx.window_size, idx.kmer_size, 0,
                                         idx.homopolymer_compressed, mins);
            std::vector<uint64_t> mini_pos;
            tessiq::SeedScratch scratch;
            std::optional<std::string_view> qname;
            // A name of None leaves qname empty.
            if (name) qname = *name;
            // heap chooses which seed collector runs. Both take mid_occ from the prepared options
            // and return rep_len.
            const uint64_t rep_len =
                heap ? tessiq::collect_seed_hits_heap(o, idx, s.size(), mins, anchors, mini_pos,
                                                      o.seeding.mid_occ, qname, scratch)
                     : tessiq::collect_seed_hits_with_occ(o, idx, s.size(), mins, anchors, mini_pos,
                                                          o.seeding.mid_occ, qname, scratch);
            return nb::make_tuple(to_pairs(anchors), mini_pos, rep_len);
        },
        nb::arg("index"), nb::arg("seq"), nb::arg("name").none(), nb::arg("preset") = "map-ont",
        nb::arg("heap") = false, nb::arg("options") = nb::dict());
    m.def(
        "map_query",
        [](nb::handle index, nb::handle name, nb::handle seq, const std::string& preset,
           nb::dict overrides) {
            const tessiq::Index& idx = index_of(index);
            const tessiq::MapOptions o = prepare(idx, preset, overrides);
            const std::string_view q = as_bytes(seq, "seq");
            const std::string_view n = as_bytes(name, "name");
            tessiq::MapContext ctx;
            tessiq::QueryMappings r;
            {
                // Only C++ objects are used inside this block; the result is converted to Python
                // objects after the GIL is back.
                nb::gil_scoped_release release;
                r = tessiq::map_query(o, idx, n, q, ctx);
            }
            nb::list ms;
            for (const auto& mp : r.mappings) ms.append(mapping_dict(mp, true));
            nb::dict d;
            d["mappings"] = ms;
            d["squeezed_anchors"] = to_pairs(r.squeezed_anchors);
            d["n_minimizers"] = r.n_minimizers;
            d["n_anchors"] = r.n_anchors;
            d["n_chain_anchors"] = r.n_chain_anchors;
            d["rep_len"] = r.rep_len;
            return d;
        },
        nb::arg("index"), nb::arg("name"), nb::arg("seq"), nb::arg("preset") = "map-ont",
        nb::arg("options") = nb::dict());
    // Maps reads one after another on this thread with one context, as a
    // benchmark and accuracy driver: per read the kept mappings (without
    // anchors), plus the total seconds per stage.
    m.def(
        "map_reads",
        [](nb::handle index, nb::handle reads, const std::string& preset, nb::dict overrides) {
            const tessiq::Index& idx = index_of(index);
            const tessiq::MapOptions o = prepare(idx, preset, overrides);
            // Reads are converted before the GIL is released, so the loop below uses only C++
            // data.
            PairList list = as_pair_list(reads, "reads");
            std::vector<tessiq::QueryMappings> results(list.items.size());
            // Running totals for the sketch, seed, chain and rest stages, in that order.
            double t[4] = {0, 0, 0, 0};
            {
                nb::gil_scoped_release release;
                // the per-read stage times are taken only while stage timing is on
                struct TimingOn {
                    // exchange turns timing on and saves the previous state. The destructor
                    // restores that state when the block exits, including by exception.
                    bool before = tessiq::STAGE_TIMING.exchange(true);
                    ~TimingOn() { tessiq::STAGE_TIMING = before; }
                } timing_on;
                // One context is reused for every read.
                tessiq::MapContext ctx;
                for (size_t i = 0; i < list.items.size(); ++i) {
                    results[i] = tessiq::map_query(o, idx, list.items[i].first, list.items[i].second, ctx);
                    // Swapping with an empty vector releases the anchors' capacity, not just their
                    // contents, and squeezed anchors are cleared, so memory held per kept result
                    // stays small across many reads.
                    for (auto& mp : results[i].mappings) std::vector<tessiq::Minimizer>().swap(mp.anchors);
                    results[i].squeezed_anchors.clear();
                    t[0] += seconds(results[i].sketch_time), t[1] += seconds(results[i].seed_time);
                    t[2] += seconds(results[i].chain_time), t[3] += seconds(results[i].rest_time);
                }
            }
            nb::list out;
            for (const auto& r : results) {
                nb::list ms;
                for (const auto& mp : r.mappings) ms.append(mapping_dict(mp, false));
                out.append(ms);
            }
            nb::dict times;
            // Commas here are the comma operator: each line performs every assignment in turn.
            times["sketch"] = t[0], times["seeds"] = t[1], times["chain"] = t[2], times["rest"] = t[3];
            return nb::make_tuple(out, times);
        },
        nb::arg("index"), nb::arg("reads"), nb::arg("preset") = "map-ont",
        nb::arg("options") = nb::dict());
    // Seconds to sketch and collect seeds for all reads (as the driver does),
    // and the anchors collected; for the seeding benchmark.
    m.def("seed_timings", [](nb::handle index, nb::handle reads, const std::string& preset, bool heap) {
        const tessiq::Index& idx = index_of(index);
        // No overrides, so only the preset and index-derived options apply.
        const tessiq::MapOptions o = prepare(idx, preset, nb::dict());
        PairList list = as_pair_list(reads, "reads");
        uint64_t anchors = 0;
        double secs = 0;
        // The GIL stays released until the lambda returns; only C++ values are built in that time.
        nb::gil_scoped_release release;
        tessiq::MapContext ctx;
        // The clock covers sketching and seed collection for all reads only; list conversion
        // happens before it starts.
        const auto t0 = std::chrono::steady_clock::now();
        for (const auto& [name, seq] : list.items) {
            // Cleared per read so one read's minimizers do not carry into the next.
            ctx.minimizers.clear();
            tessiq::sketch_sequence_impl(reinterpret_cast<const uint8_t*>(seq.data()), seq.size(),
                                         idx.window_size, idx.kmer_size, 0,
                                         idx.homopolymer_compressed, ctx.minimizers);
            if (heap)
                tessiq::collect_seed_hits_heap(o, idx, seq.size(), ctx.minimizers, ctx.anchors,
                                               ctx.mini_pos, o.seeding.mid_occ, name, ctx.seeds);
            else
                tessiq::collect_seed_hits_with_occ(o, idx, seq.size(), ctx.minimizers, ctx.anchors,
                                                   ctx.mini_pos, o.seeding.mid_occ, name, ctx.seeds);
            // Sums the anchor counts over all reads.
            anchors += ctx.anchors.size();
        }
        const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
        secs = dt.count();
        return std::make_pair(secs, anchors);
    });
    m.def("map_counters", [] {
        nb::dict d;
        // Each atomic counter is loaded once, giving its running total at the moment of the call.
        d["PC_BUILD_REGS_NS"] = tessiq::PC_BUILD_REGS_NS.load();
        d["PC_DIVEST_NS"] = tessiq::PC_DIVEST_NS.load();
        d["PC_PARENT_NS"] = tessiq::PC_PARENT_NS.load();
        d["PC_RESCUE_NS"] = tessiq::PC_RESCUE_NS.load();
        d["PC_SQUEEZED_NS"] = tessiq::PC_SQUEEZED_NS.load();
        d["PC_RESCUE_COUNT"] = tessiq::PC_RESCUE_COUNT.load();
        d["PC_RESCUE_ANCHORS"] = tessiq::PC_RESCUE_ANCHORS.load();
        return d;
    });
    m.def("tie_break_seed", &tessiq::tie_break_seed);
}

}  // namespace tessiqpy
