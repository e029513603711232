// Private test module: parent assignment and chain-level selection
// on mappings described by dicts.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "align/filter.h"
#include "frame.h"

namespace tessiqpy {
namespace {

// Converts mappings between Python dicts and tessiq::Mapping, and exposes the filtering steps so
// tests can build mappings by hand and check parent assignment, sorting, secondary selection and
// inversion pruning. The field-list macro is expanded twice: mapping_from uses it to read each
// named key, and mapping_to uses it to write every field. Both directions therefore cover the same
// fields when one is added to the list. Each bound function converts its input list, runs one
// filter routine, and converts the result back; assign_parents instead works on bare (start, end)
// intervals.
#define TESSIQ_CHAIN_MAPPING_FIELDS(X)                                                          \
    X(target_id) X(query_start) X(query_end) X(target_start) X(target_end) X(anchor_offset)     \
    X(squeezed_offset) X(parent) X(score) X(chain_score) X(anchor_count) X(hash) X(n_sub)       \
    X(bound_target_start) X(bound_query_start) X(bound_target_end) X(bound_query_end)           \
    X(divergence) X(strand) X(is_secondary) X(is_inversion_candidate) X(from_inversion) X(is_alt)

// Fields absent from the dict keep the Mapping's default values. Each key is compared against
// every listed name and then sub_score, and a key that matches none raises KeyError, so a misspelt
// field fails instead of being ignored. Values are cast to the field's declared type, so a value
// of the wrong type raises a cast error.
tessiq::Mapping mapping_from(nb::handle h) {
    nb::dict d = nb::cast<nb::dict>(h);
    tessiq::Mapping m;
    for (auto [key, value] : d) {
        const std::string k = nb::cast<std::string>(key);
        bool known = false;
#define GET(name)                                                   \
    if (k == #name) {                                               \
        m.name = nb::cast<decltype(tessiq::Mapping::name)>(value);  \
        known = true;                                               \
    }
        TESSIQ_CHAIN_MAPPING_FIELDS(GET)
#undef GET
        if (k == "n_anchors") continue;  // reported by mapping_to, not settable
        if (k == "sub_score") {
            // None gives an empty optional; any other value must cast to int32_t.
            m.sub_score = value.is_none() ? std::nullopt : std::optional<int32_t>(nb::cast<int32_t>(value));
            known = true;
        }
        if (!known) raise(PyExc_KeyError, "unknown mapping field '" + k + "'");
    }
    return m;
}

// Writes every listed field, sub_score as None when empty, and n_anchors as the anchor count. The
// anchors themselves are not written, and mapping_from never sets them, so a round trip leaves a
// mapping with default anchors.
nb::dict mapping_to(const tessiq::Mapping& m) {
    nb::dict d;
#define PUT(name) d[#name] = m.name;
    TESSIQ_CHAIN_MAPPING_FIELDS(PUT)
#undef PUT
    d["sub_score"] = m.sub_score ? nb::cast(*m.sub_score) : nb::none();
    d["n_anchors"] = m.anchors.size();
    return d;
}

std::vector<tessiq::Mapping> mappings_from(nb::handle list) {
    std::vector<tessiq::Mapping> out;
    // Keeps the input order; a non-dict element fails in mapping_from.
    for (nb::handle h : list) out.push_back(mapping_from(h));
    return out;
}

nb::list mappings_to(const std::vector<tessiq::Mapping>& ms) {
    nb::list out;
    for (const auto& m : ms) out.append(mapping_to(m));
    return out;
}

}  // namespace

void register_testing_filter(nb::module_& m) {
    m.def(
        "assign_parents",
        [](const std::vector<std::pair<uint64_t, uint64_t>>& intervals, int32_t mask_len,
           bool hard_mask, float mask_level) {
            std::vector<tessiq::FilterableItem> items;
            // Each interval becomes an item with only its start and end set.
            for (auto [s, e] : intervals) items.push_back({s, e});
            tessiq::ParentState state(items.size(), mask_len, hard_mask, mask_level);
            state.assign_parents(items);
            std::vector<uint64_t> primaries;
            for (const auto& p : state.primary_intervals) primaries.push_back(p.item);
            // Returns the parent of each input item and the item field of each primary interval,
            // in the order the state holds them.
            return std::make_pair(state.parents, primaries);
        },
        nb::arg("intervals"), nb::arg("mask_len") = 2147483647, nb::arg("hard_mask") = false,
        nb::arg("mask_level") = 0.5f);
    m.def("alt_adjusted_score", &tessiq::alt_adjusted_score);
    m.def("sort_mappings", [](nb::handle list, float alt_drop) {
        std::vector<tessiq::Mapping> ms = mappings_from(list);
        tessiq::sort_mappings(ms, alt_drop);
        return mappings_to(ms);
    });
    m.def(
        "select_secondaries",
        [](nb::handle list, uint64_t k, nb::dict overrides) {
            // Starts from MapOptions defaults with no preset applied, unlike prepare. Only these
            // seven names can be overridden, and any other key raises KeyError.
            tessiq::MapOptions o;
            for (auto [key, value] : overrides) {
                const std::string name = nb::cast<std::string>(key);
                if (name == "mask_level") o.filtering.mask_level = nb::cast<float>(value);
                else if (name == "mask_len") o.filtering.mask_len = nb::cast<int32_t>(value);
                else if (name == "pri_ratio") o.filtering.pri_ratio = nb::cast<float>(value);
                else if (name == "best_n") o.filtering.best_n = nb::cast<int32_t>(value);
                else if (name == "alt_drop") o.filtering.alt_drop = nb::cast<float>(value);
                else if (name == "max_gap") o.chaining.max_gap = nb::cast<int32_t>(value);
                else if (name == "flags") o.flags = nb::cast<uint64_t>(value);
                else raise(PyExc_KeyError, "unknown option '" + name + "'");
            }
            return mappings_to(tessiq::select_secondaries(mappings_from(list), k, o));
        },
        nb::arg("mappings"), nb::arg("k") = 15, nb::arg("options") = nb::dict());
    // Returns the list as pruning leaves it, which may differ in length or flags from the input.
    m.def("prune_inversion_candidates", [](nb::handle list) {
        std::vector<tessiq::Mapping> ms = mappings_from(list);
        tessiq::prune_inversion_candidates(ms);
        return mappings_to(ms);
    });
}

}  // namespace tessiqpy
