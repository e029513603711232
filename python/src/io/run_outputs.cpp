// The _io helpers around a run: its pair tally and statistics (merged and
// pickled across processes), the statistics of an existing SAM/BAM file, and
// BAM/CRAM written and read through htslib.
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "io/hts_in.h"
#include "io/hts_out.h"
#include "io/py_io.h"
#include "io/sam_stats.h"

namespace tessiqpy {

namespace io = tessiq::io;

namespace {

// A BAM or CRAM file written by htslib.
struct PyBamOutput : Guarded {
    // Null until `__init__` builds it. `write_sam_text` and `close` both dereference it under the
    // object's exclusive hold.
    std::unique_ptr<io::HtsOutput> core;
};

}  // namespace

// Each wrapper pairs a core value with a guard. Readers take a `SharedHold` and writers an
// `ExclusiveHold`, so that Python threads sharing one object do not race on its core.
void register_run_outputs(nb::module_& sub) {
    nb::class_<PyPairTally>(sub, "PairTally", "Pairs mapped so far: counts and the spans of proper pairs.")
        .def(nb::init<>())
        .def_prop_ro("pairs", [](const PyPairTally& self) { return self.core.pairs; })
        .def_prop_ro("proper", [](const PyPairTally& self) { return self.core.proper; })
        .def_prop_ro("rescued", [](const PyPairTally& self) { return self.core.rescued; })
        .def_prop_ro("span_median", [](const PyPairTally& self) { return self.core.span_median(); })
        .def_prop_ro("span_sd", [](const PyPairTally& self) { return self.core.span_sd(); })
        .def(
            "merge",
            [](PyPairTally& self, const PyPairTally& other) {
                // Merging an object into itself would take an exclusive and a shared hold on the
                // same guard, so it is refused before any hold is taken.
                if (&self == &other) throw nb::value_error("a tally cannot merge itself");
                // The target is held exclusively and the source shared, in that order, for the
                // whole merge.
                ExclusiveHold hold(self.guard);
                SharedHold other_hold(other.guard);
                self.core.merge(other.core);
            },
            nb::arg("other"), "Adds the pairs of another tally (of other batches or of other processes).")
        // Tallies travel between processes (cluster tasks) by pickling.
        .def("__getstate__",
             [](const PyPairTally& self) {
                 // The state is read under a shared hold, so a concurrent merge cannot change the
                 // counts halfway through the copy.
                 SharedHold hold(self.guard);
                 const io::PairTally& t = self.core;
                 nb::list spans;
                 for (const uint64_t c : t.span_counts) spans.append(c);
                 // The state is (pairs, proper, rescued, span_counts). For example, 10 pairs, 8
                 // proper, 1 rescued and span counts [0, 3, 5] pickle as (10, 8, 1, [0, 3, 5]),
                 // and `__setstate__` reads them back in that order.
                 return nb::make_tuple(t.pairs, t.proper, t.rescued, spans);
             })
        .def("__setstate__", [](PyPairTally& self, const nb::tuple& state) {
            // nanobind calls `__setstate__` on unconstructed storage, so the tally is built here
            // before any field is assigned.
            new (&self) PyPairTally();
            if (state.size() != 4) throw nb::value_error("a PairTally state is a tuple of four");
            io::PairTally& t = self.core;
            t.pairs = nb::cast<uint64_t>(state[0]);
            t.proper = nb::cast<uint64_t>(state[1]);
            t.rescued = nb::cast<uint64_t>(state[2]);
            // The span counts are appended to the freshly built empty vector, keeping their
            // pickled order.
            for (nb::handle c : nb::cast<nb::list>(state[3])) t.span_counts.push_back(nb::cast<uint64_t>(c));
        });

    nb::class_<PyRunStats>(sub, "RunStats",
                           "A run's statistics so far: reads, records, histograms, coverage, introns, pairs.")
        .def(nb::init<>())
        .def_prop_ro("reads", [](const PyRunStats& self) { return self.core.reads; })
        .def_prop_ro("mapped", [](const PyRunStats& self) { return self.core.mapped; })
        .def_prop_ro("pairs", [](const PyRunStats& self) {
            // The copy stays in a `unique_ptr` until it is returned, so an exception frees it.
            // `take_ownership` then gives it to Python as an object separate from this run.
            auto t = std::make_unique<PyPairTally>();
            SharedHold hold(self.guard);
            t->core = self.core.pairs;
            return t.release();
        }, nb::rv_policy::take_ownership, "A copy of the run's pair tally.")
        .def(
            "merge",
            [](PyRunStats& self, const PyRunStats& other) {
                if (&self == &other) throw nb::value_error("statistics cannot merge themselves");
                ExclusiveHold hold(self.guard);
                SharedHold other_hold(other.guard);
                self.core.merge(other.core);
            },
            nb::arg("other"), "Adds the statistics of other batches or of other processes.")
        .def(
            "add",
            [](PyRunStats& self, nb::handle aligner, nb::handle query_seq, nb::handle mappings) {
                // The Python arguments are converted before any hold is taken, so the holds cover
                // only the core update.
                const PyAligner& a = aligner_arg(aligner);
                const std::string seq = text_or_bytes(query_seq, "query_seq");
                const tessiq::api::MapResult recs = records_of(mappings);
                ExclusiveHold hold(self.guard);
                SharedHold aligner_hold(a.guard);
                // Only the sequence is passed; the name and quality are given as empty views.
                self.core.add(a.core, {std::string_view(), seq, std::string_view()}, recs);
            },
            nb::arg("aligner"), nb::arg("query_seq"), nb::arg("mappings"),
            "Adds one query and its mappings (best first, as the aligner returns them).")
        .def(
            "to_json",
            [](const PyRunStats& self, nb::handle aligner) {
                const PyAligner& a = aligner_arg(aligner);
                // Both objects are only read, so both holds are shared.
                SharedHold hold(self.guard), aligner_hold(a.guard);
                return self.core.to_json(a.core);
            },
            nb::arg("aligner"), "The statistics as JSON text, with the aligner's targets.")
        // Statistics travel between processes (cluster tasks) by pickling:
        // the state is the JSON-free list of every figure.
        .def("__getstate__",
             [](const PyRunStats& self) {
                 SharedHold hold(self.guard);
                 const io::RunStats& r = self.core;
                 // A histogram is pickled as a list of (value, count) tuples, one per entry of its
                 // counts.
                 const auto pairs_of = [](const io::Histogram& h) {
                     nb::list l;
                     for (const auto& [v, n] : h.counts) l.append(nb::make_tuple(v, n));
                     return l;
                 };
                 const auto list = [](const std::vector<uint64_t>& v) {
                     nb::list l;
                     for (const uint64_t x : v) l.append(x);
                     return l;
                 };
                 nb::list coverage;
                 for (const auto& bins : r.coverage) coverage.append(list(bins));
                 nb::list events;
                 for (const auto& [k, n] : r.coverage_events) events.append(nb::make_tuple(k, n));
                 // The state has five parts: eleven counts, five histograms, the pair tally in the
                 // PairTally layout, the coverage bins as a list of lists, and the coverage events
                 // as (key, count) tuples. `__setstate__` relies on this exact order.
                 return nb::make_tuple(
                     nb::make_tuple(r.reads, r.bases, r.mapped, r.unmapped, r.mapped_bases, r.secondary,
                                    r.supplementary, r.reads_with_supplementary, r.introns, r.canonical_introns,
                                    r.motifs_known),
                     nb::make_tuple(pairs_of(r.mapq), pairs_of(r.identity_permille), pairs_of(r.aligned_length),
                                    pairs_of(r.read_length_mapped), pairs_of(r.read_length_unmapped)),
                     nb::make_tuple(r.pairs.pairs, r.pairs.proper, r.pairs.rescued, list(r.pairs.span_counts)),
                     coverage, events);
             })
        .def("__setstate__", [](PyRunStats& self, const nb::tuple& state) {
            // As with PairTally, the storage is unconstructed, so the statistics are built first.
            new (&self) PyRunStats();
            io::RunStats& r = self.core;
            const auto vec = [](nb::handle l) {
                std::vector<uint64_t> v;
                for (nb::handle x : nb::cast<nb::list>(l)) v.push_back(nb::cast<uint64_t>(x));
                return v;
            };
            if (state.size() != 5) throw nb::value_error("a RunStats state is a tuple of five");
            const nb::tuple counts = nb::cast<nb::tuple>(state[0]);
            // The ten counters listed here, in the same order as the count tuple in
            // `__getstate__`, followed by `motifs_known` as the eleventh entry.
            uint64_t* scalars[] = {&r.reads,         &r.bases,        &r.mapped,      &r.unmapped,
                                   &r.mapped_bases,  &r.secondary,    &r.supplementary, &r.reads_with_supplementary,
                                   &r.introns,       &r.canonical_introns};
            // The count tuple must hold the ten counters plus the flag, so 10 + 1 = 11 entries.
            if (counts.size() != std::size(scalars) + 1) throw nb::value_error("a RunStats state has eleven counts");
            for (size_t i = 0; i < std::size(scalars); ++i) *scalars[i] = nb::cast<uint64_t>(counts[i]);
            // The last count is read as a bool, not a number, because it is a flag.
            r.motifs_known = nb::cast<bool>(counts[std::size(scalars)]);
            const nb::tuple hists = nb::cast<nb::tuple>(state[1]);
            // The histograms are listed in the same order `__getstate__` writes them.
            io::Histogram* hs[] = {&r.mapq, &r.identity_permille, &r.aligned_length, &r.read_length_mapped,
                                   &r.read_length_unmapped};
            if (hists.size() != std::size(hs)) throw nb::value_error("a RunStats state has five histograms");
            for (size_t i = 0; i < std::size(hs); ++i)
                for (nb::handle e : nb::cast<nb::list>(hists[i])) {
                    const nb::tuple t = nb::cast<nb::tuple>(e);
                    // Entries are assigned by value, so if a value repeats in the state, its last
                    // count wins.
                    hs[i]->counts[nb::cast<uint64_t>(t[0])] = nb::cast<uint64_t>(t[1]);
                }
            const nb::tuple pairs = nb::cast<nb::tuple>(state[2]);
            r.pairs.pairs = nb::cast<uint64_t>(pairs[0]);
            r.pairs.proper = nb::cast<uint64_t>(pairs[1]);
            r.pairs.rescued = nb::cast<uint64_t>(pairs[2]);
            // The span counts replace the empty vector of the new object.
            r.pairs.span_counts = vec(pairs[3]);
            // The coverage rows are appended in pickled order, so each row keeps its position.
            for (nb::handle bins : nb::cast<nb::list>(state[3])) r.coverage.push_back(vec(bins));
            for (nb::handle e : nb::cast<nb::list>(state[4])) {
                const nb::tuple t = nb::cast<nb::tuple>(e);
                // Events are appended in pickled order as (key, count) pairs.
                r.coverage_events.emplace_back(nb::cast<uint64_t>(t[0]), nb::cast<uint64_t>(t[1]));
            }
        });

    nb::class_<PyBamOutput>(sub, "BamOutput", "BAM written by htslib from SAM text, optionally sorted and indexed.")
        .def(
            "__init__",
            [](PyBamOutput* self, nb::handle path, nb::handle header, bool sort, int threads, nb::handle sort_memory,
               nb::handle aligner, bool cram) {
                // A custom nanobind `__init__` receives raw storage, so the wrapper is constructed
                // before the options are filled.
                new (self) PyBamOutput();
                io::HtsOptions o;
                o.cram = cram;
                // The aligner's guard stays held until the end of `__init__`, because
                // `o.reference` points into its index while the output is being built.
                std::optional<SharedHold> aligner_hold;
                if (!aligner.is_none()) {
                    const PyAligner& a = aligner_arg(aligner);
                    aligner_hold.emplace(a.guard);
                    o.reference = &a.core.index;
                }
                o.path = as_path(path, "path", /*require_utf8=*/false);
                o.sort = sort;
                // Thread counts below one are raised to one; for example, `threads=0` or `-4` both
                // become 1.
                o.threads = std::max(1, threads);
                if (!sort_memory.is_none()) o.sort_memory = as_u64(sort_memory, "sort_memory");
                // The header is converted while the GIL is still held, since it reads a Python
                // object. Only the htslib work runs after the release.
                const std::string h = text_or_bytes(header, "header");
                nb::gil_scoped_release release;
                self->core = std::make_unique<io::HtsOutput>(o, h);
            },
            nb::arg("path"), nb::arg("header"), nb::kw_only(), nb::arg("sort") = false, nb::arg("threads") = 1,
            nb::arg("sort_memory").none() = nb::none(), nb::arg("aligner").none() = nb::none(),
            nb::arg("cram") = false, "With cram=True, CRAM against the aligner's reference.")
        .def(
            "write_sam_text",
            [](PyBamOutput& self, nb::handle text) {
                Py_buffer view;
                // With `PyBUF_SIMPLE`, any contiguous bytes-like object is read in place without a
                // copy. A `str` has no buffer interface, so it raises here.
                if (PyObject_GetBuffer(text.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
                // The exclusive hold keeps writes and `close` from overlapping on one file.
                ExclusiveHold hold(self.guard);
                try {
                    nb::gil_scoped_release release;
                    self.core->write_sam_text(
                        std::string_view(static_cast<const char*>(view.buf), static_cast<size_t>(view.len)));
                } catch (...) {
                    PyBuffer_Release(&view);
                    throw;
                }
                PyBuffer_Release(&view);
            },
            nb::arg("text"), "Writes SAM records given as text (a line each), such as map_text returns.")
        .def(
            "close",
            [](PyBamOutput& self) {
                // Closing takes the same exclusive hold as writing, so it waits for any write in
                // progress.
                ExclusiveHold hold(self.guard);
                nb::gil_scoped_release release;
                self.core->close();
            },
            "Finishes the file (sorted: merges the runs and writes the .bai index).")
        .def_static("available", &io::HtsOutput::available, "Whether this build writes BAM with htslib.");

    // The path need not be UTF-8, so file names in any encoding are accepted.
    sub.def(
        "is_bam",
        [](nb::handle path) { return io::BamReads::is_bam(as_path(path, "path", /*require_utf8=*/false)); },
        nb::arg("path"), "Whether a file is BAM or CRAM (by its first bytes; regular files only).");

    sub.def(
        "bam_read_groups",
        [](nb::handle path) {
            const std::string p = as_path(path, "path", /*require_utf8=*/false);
            // A file that is not BAM or CRAM yields an empty list instead of an error.
            if (!io::BamReads::is_bam(p)) return std::vector<std::string>();
            return io::BamReads(p, {}, false).read_group_lines();
        },
        nb::arg("path"), "The @RG lines of an unaligned BAM or CRAM file (none for other files).");

    sub.def(
        "sam_stats_json",
        [](nb::handle path) {
            const std::string p = as_path(path, "path", /*require_utf8=*/false);
            // The statistics are computed and turned into JSON with the GIL released. The string
            // becomes a Python str only after the block ends and the GIL is held again.
            std::string text;
            {
                nb::gil_scoped_release release;
                // `sam_stats` returns both the statistics and the targets that `to_json` needs to
                // name them.
                const io::SamStats st = io::sam_stats(p);
                text = st.stats.to_json(st.targets);
            }
            return text;
        },
        nb::arg("path"), "The run statistics of a SAM file (plain or gzip) as tessiq map --stats writes them.");
}

}  // namespace tessiqpy
