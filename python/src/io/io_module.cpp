// The private submodule _tessiqpy._io: batches of reads, batch mapping to
// SAM/PAF text, headers, per-query formatting and index building for the
// command line and the writers of tessiqpy.io.
#include <nanobind/stl/string.h>

#include <memory>
#include <optional>

#include "align/py_index.h"
#include "io/batch.h"
#include "io/paf.h"
#include "io/py_io.h"
#include "io/reads.h"
#include "io/sam.h"
#include "numpy_out.h"

namespace tessiqpy {

namespace {

namespace io = tessiq::io;

struct PyReadBatcher : Guarded {
    explicit PyReadBatcher(const std::string& path) : core(path) {}
    io::ReadBatcher core;
};

struct PyReadBatch : Guarded {
    io::ReadBatch core;
};

// Introns learned from the batches mapped so far (spliced short reads).
struct PyLearnedJunctions : Guarded {
    tessiq::JunctionDb core;
};

nb::bytes to_bytes(const std::string& s) { return nb::bytes(s.data(), s.size()); }

std::optional<uint64_t> optional_u64(nb::handle obj, const char* arg) {
    if (obj.is_none()) return std::nullopt;
    return as_u64(obj, arg);
}

// The records of a sequence of Mapping objects, copied under shared holds.
tessiq::api::MapResult records_of(nb::handle mappings) {
    tessiq::api::MapResult out;
    for (nb::handle item : nb::iter(mappings)) {
        if (!nb::isinstance<PyMapping>(item))
            raise(PyExc_TypeError, std::string("argument 'mappings': expected Mapping objects, got ") +
                                       Py_TYPE(item.ptr())->tp_name);
        const PyMapping& m = nb::cast<const PyMapping&>(item);
        SharedHold hold(m.guard);
        out.push_back(m.rec);
    }
    return out;
}

std::string optional_text(nb::handle obj, const char* arg) {
    return obj.is_none() ? std::string() : text_or_bytes(obj, arg);
}

const PyAligner& aligner_arg(nb::handle obj) {
    if (!nb::isinstance<PyAligner>(obj))
        raise(PyExc_TypeError, std::string("argument 'aligner': expected Aligner, got ") + Py_TYPE(obj.ptr())->tp_name);
    return nb::cast<const PyAligner&>(obj);
}

}  // namespace

std::string text_or_bytes(nb::handle obj, const char* arg) {
    if (PyBytes_Check(obj.ptr())) return std::string(as_bytes(obj, arg));
    if (PyUnicode_Check(obj.ptr())) return as_str(obj, arg);
    raise(PyExc_TypeError, std::string("argument '") + arg + "': expected bytes or str, got " +
                               Py_TYPE(obj.ptr())->tp_name);
}

nb::str mapping_to_sam(const PyMapping& self, nb::handle query_name, nb::handle query_seq, nb::handle query_qual) {
    const std::string name = text_or_bytes(query_name, "query_name");
    const std::string seq = text_or_bytes(query_seq, "query_seq");
    const std::string qual = optional_text(query_qual, "query_qual");
    SharedHold hold(self.guard);
    const tessiq::api::Mapping& m = self.rec;
    // One record alone: its own flags decide (the writers decide per query).
    uint16_t flag = m.strand ? io::SAM_REVERSE : 0;
    if (!m.is_primary)
        flag |= io::SAM_SECONDARY;
    else if (m.is_supplementary)
        flag |= io::SAM_SUPPLEMENTARY;
    std::string out;
    io::append_sam_record(out, {name, seq, qual}, m, flag, {});
    out.pop_back();
    return nb::str(out.data(), out.size());
}

nb::str mapping_to_paf(const PyMapping& self, nb::handle query_name, nb::handle query_len) {
    const std::string name = text_or_bytes(query_name, "query_name");
    const uint64_t qlen = as_u64(query_len, "query_len");
    SharedHold hold(self.guard);
    std::string out;
    io::append_paf_record(out, name, qlen, self.rec);
    out.pop_back();
    return nb::str(out.data(), out.size());
}

void register_io(nb::module_& m) {
    nb::module_ sub = m.def_submodule("_io", "Compiled helpers of tessiqpy.io and the command line (private).");

    nb::class_<PyLearnedJunctions>(sub, "LearnedJunctions", "Introns learned from the batches mapped so far.")
        .def(nb::init<>())
        .def_prop_ro("count", [](const PyLearnedJunctions& self) {
            SharedHold hold(self.guard);
            size_t n = 0;
            if (self.core.is_bed())
                for (const auto& l : std::get<tessiq::JunctionDb::Bed>(self.core.data)) n += l.size();
            return n;
        });
    nb::class_<PyReadBatch>(sub, "ReadBatch", "Reads of one batch, held in one buffer.")
        .def("__len__", [](const PyReadBatch& self) { return self.core.size(); })
        .def_prop_ro("bases", [](const PyReadBatch& self) { return self.core.bases; })
        .def("read", [](const PyReadBatch& self, size_t i) {
            SharedHold hold(self.guard);
            if (i >= self.core.size()) raise(PyExc_IndexError, "read index out of range");
            const io::Query q = self.core.query(i);
            return nb::make_tuple(nb::str(q.name.data(), q.name.size()), nb::bytes(q.seq.data(), q.seq.size()),
                                  nb::bytes(q.qual.data(), q.qual.size()));
        });

    nb::class_<PyReadBatcher>(sub, "ReadBatcher", "Bounded batches of reads from one FASTA/FASTQ file.")
        .def(
            "__init__",
            [](PyReadBatcher* self, nb::handle path) {
                const std::string p = as_path(path, "path", /*require_utf8=*/false);
                nb::gil_scoped_release release;
                new (self) PyReadBatcher(p);
            },
            nb::arg("path"))
        .def(
            "next_batch",
            [](PyReadBatcher& self, nb::handle max_bases, nb::handle max_reads) -> nb::object {
                const uint64_t bases = as_u64(max_bases, "max_bases");
                const uint64_t reads = as_u64(max_reads, "max_reads");
                ExclusiveHold hold(self.guard);
                auto batch = std::make_unique<PyReadBatch>();
                bool any;
                {
                    nb::gil_scoped_release release;
                    any = self.core.next(batch->core, bases, reads);
                }
                if (!any) return nb::none();
                return nb::cast(batch.release(), nb::rv_policy::take_ownership);
            },
            nb::arg("max_bases"), nb::arg("max_reads"),
            "The next batch, or None at the end of the input (which then keeps ending).");

    sub.def(
        "map_text",
        [](nb::handle aligner, const PyReadBatch& batch, bool sam, bool cs, bool md, PyLearnedJunctions* learned) {
            const PyAligner& a = aligner_arg(aligner);
            SharedHold hold(a.guard), batch_hold(batch.guard);
            std::optional<ExclusiveHold> learned_hold;
            if (learned) learned_hold.emplace(learned->guard);
            io::TextOptions opt;
            opt.format = sam ? io::TextFormat::Sam : io::TextFormat::Paf;
            opt.cs = cs;
            opt.md = md;
            tessiq::SwitchRecord sw = a.core.switches;
            sw.do_cs = cs, sw.do_md = md;
            a.core.check_can_map(sw);
            std::string text;
            {
                nb::gil_scoped_release release;
                text = io::map_to_text(a.core, batch.core, opt, learned ? &learned->core : nullptr);
            }
            // A uint8 array over the text itself: files take it as a buffer,
            // and a batch's output is not copied once more.
            return numpy_from(std::move(text));
        },
        nb::arg("aligner"), nb::arg("batch"), nb::arg("sam"), nb::arg("cs"), nb::arg("md"),
        nb::arg("learned").none() = nb::none(),
        "Maps a batch on the worker pool and returns its SAM or PAF records, in input order, as a\n"
        "uint8 array of the text. With `learned`, introns of the batch are added to it and reads\n"
        "with an unaligned end are mapped again with all introns learned so far.");

    sub.def(
        "sam_header",
        [](nb::handle aligner, nb::handle command_line, nb::handle version) {
            const PyAligner& a = aligner_arg(aligner);
            const std::string cl = as_str(command_line, "command_line");
            const std::string v = as_str(version, "version");
            SharedHold hold(a.guard);
            std::string out;
            const std::vector<io::Target> targets = io::targets_of(a.core.index);
            io::append_sam_header(out, targets, cl, v);
            return to_bytes(out);
        },
        nb::arg("aligner"), nb::arg("command_line"), nb::arg("version"));

    sub.def(
        "targets",
        [](nb::handle aligner) {
            const PyAligner& a = aligner_arg(aligner);
            SharedHold hold(a.guard);
            nb::list out;
            for (const auto& t : a.core.index.seqs) out.append(nb::make_tuple(nb::str(t.name.data(), t.name.size()), t.len));
            return out;
        },
        nb::arg("aligner"), "(name, length) of every target, in id order.");

    sub.def(
        "format_sam",
        [](nb::handle query_name, nb::handle query_seq, nb::handle mappings, nb::handle query_qual) {
            const std::string name = text_or_bytes(query_name, "query_name");
            const std::string seq = text_or_bytes(query_seq, "query_seq");
            const std::string qual = optional_text(query_qual, "query_qual");
            const tessiq::api::MapResult recs = records_of(mappings);
            std::string out;
            io::append_sam(out, {name, seq, qual}, recs);
            return to_bytes(out);
        },
        nb::arg("query_name"), nb::arg("query_seq"), nb::arg("mappings"), nb::arg("query_qual").none() = nb::none(),
        "The SAM records of one query (an unmapped record when there is no mapping).");

    sub.def(
        "format_paf",
        [](nb::handle query_name, nb::handle query_len, nb::handle mappings) {
            const std::string name = text_or_bytes(query_name, "query_name");
            const uint64_t qlen = as_u64(query_len, "query_len");
            const tessiq::api::MapResult recs = records_of(mappings);
            std::string out;
            io::append_paf(out, name, qlen, recs);
            return to_bytes(out);
        },
        nb::arg("query_name"), nb::arg("query_len"), nb::arg("mappings"), "The PAF lines of one query.");

    sub.def(
        "build_index",
        [](nb::handle path, nb::handle preset, nb::handle k, nb::handle w) {
            const std::string p = as_path(path, "path", /*require_utf8=*/true);
            const tessiq::Preset pr = preset_from(preset);
            const std::optional<uint64_t> kv = optional_u64(k, "k"), wv = optional_u64(w, "w");
            std::optional<tessiq::Index> idx;
            {
                nb::gil_scoped_release release;
                idx = io::build_index(p, pr, kv, wv);
            }
            return nb::cast(new PyIndex(std::move(*idx)), nb::rv_policy::take_ownership);
        },
        nb::arg("path"), nb::arg("preset").none() = nb::none(), nb::arg("k").none() = nb::none(),
        nb::arg("w").none() = nb::none(),
        "An Index built from a FASTA file (plain or gzip) with the preset's k, w and compression.");
}

}  // namespace tessiqpy
