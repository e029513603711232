// The private submodule _tessiqpy._io: batches of reads, batch mapping to
// SAM/PAF text, headers, per-query formatting and index building for the
// command line and the writers of tessiqpy.io.
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <memory>
#include <optional>

#include "config/env_flags.h"
#include "align/py_align.h"
#include "fasta/gzip.h"
#include "align/py_index.h"
#include "io/batch.h"
#include "io/paf.h"
#include "io/partition.h"
#include "io/py_io.h"
#include "io/reads.h"
#include "io/sam.h"
#include "numpy_out.h"

namespace tessiqpy {

namespace {

namespace io = tessiq::io;

// Holds one core batcher beside the guard that it inherits from Guarded; next_batch takes that
// guard exclusively before it touches the core.
struct PyReadBatcher : Guarded {
    // copy_tags is taken by value and moved on into the core, so a caller that passes a temporary
    // vector pays for no second copy.
    PyReadBatcher(const std::string& path, bool strict, std::vector<std::string> copy_tags, bool keep_rg)
        : core(path, strict, std::move(copy_tags), keep_rg) {}
    io::ReadBatcher core;
};

// A batch that Python owns. Every reader of it below (read, names, lengths, table_of,
// map_text_with) takes its guard shared, so several mappings may read one batch at once.
struct PyReadBatch : Guarded {
    io::ReadBatch core;
};

struct PyPairedReadBatcher : Guarded {
    PyPairedReadBatcher(const std::string& p1, const std::string& p2, bool strict,
                        const std::vector<std::string>& copy_tags, bool keep_rg)
        : core(p1, p2, strict, copy_tags, keep_rg) {}
    // Used by pair_range_batcher: the core batcher is built there already placed at the start of a
    // run and is moved in here.
    explicit PyPairedReadBatcher(io::PairedReadBatcher&& b) : core(std::move(b)) {}
    io::PairedReadBatcher core;
};


// The next batch of a batcher (reads, or pairs with their mates
// interleaved), or None at the end of the input.
template <typename Batcher>
nb::object next_batch(Batcher& self, nb::handle max_bases, nb::handle max_count, const char* count_name) {
    // Both limits are converted before the guard is taken, so a bad argument raises while nothing
    // is held and the batcher is left untouched.
    const uint64_t bases = as_u64(max_bases, "max_bases");
    const uint64_t count = as_u64(max_count, count_name);
    // Exclusive because next advances the batcher's position. The interpreter lock is released
    // during the read, so this hold alone keeps a second thread off the same core.
    ExclusiveHold hold(self.guard);
    // On the heap and under a unique_ptr: if next throws, the empty batch is freed; only a filled
    // batch is passed to Python.
    auto batch = std::make_unique<PyReadBatch>();
    bool any;
    {
        // The file read and any decompression run without the interpreter lock. No Python object
        // is touched inside this block.
        nb::gil_scoped_release release;
        any = self.core.next(batch->core, bases, count);
    }
    // At the end of the input the unused batch is freed by the unique_ptr as the function returns.
    if (!any) return nb::none();
    // take_ownership: the new Python ReadBatch deletes the PyReadBatch when it is collected, so
    // release() hands over the only owner.
    return nb::cast(batch.release(), nb::rv_policy::take_ownership);
}

// Introns learned from the batches mapped so far (spliced short reads).
struct PyLearnedJunctions : Guarded {
    // Grows as map_text and map_pairs_text add introns to it; those calls hold its guard
    // exclusively while they map.
    tessiq::JunctionDb core;
};

// A batch's output text, handed over without a copy: files write it through
// the buffer protocol, len() gives its size, bytes() copies it. Not a NumPy
// array, so that mapping from the command line does not import NumPy.
struct PyText {
    // The buffer that text_getbuffer exports points into this string, so the string must not
    // change while a view of it exists.
    std::string data;
};

// Passing self as the exporter makes the view keep a reference to the Text object, so data
// outlives any memoryview or pending write. With readonly set, PyBuffer_FillInfo refuses a request
// for a writable buffer with BufferError.
int text_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    PyText* t = nb::inst_ptr<PyText>(self);
    return PyBuffer_FillInfo(view, self, t->data.data(), static_cast<Py_ssize_t>(t->data.size()),
                             /*readonly=*/1, flags);
}

// Zero-terminated slot list that register_io hands to nb::class_ through nb::type_slots, giving
// Text the buffer protocol.
PyType_Slot text_slots[] = {{Py_bf_getbuffer, reinterpret_cast<void*>(text_getbuffer)}, {0, nullptr}};

// Copies the string into a new bytes object, unlike Text, which exports its string without a copy.
nb::bytes to_bytes(const std::string& s) { return nb::bytes(s.data(), s.size()); }

// None gives an empty optional, so build_index can tell an absent k or w from any number. Other
// values go through as_u64 and raise as it does.
std::optional<uint64_t> optional_u64(nb::handle obj, const char* arg) {
    if (obj.is_none()) return std::nullopt;
    return as_u64(obj, arg);
}


// None becomes an empty string. Anything else must be bytes or str, as text_or_bytes requires.
std::string optional_text(nb::handle obj, const char* arg) {
    return obj.is_none() ? std::string() : text_or_bytes(obj, arg);
}

// A range as a tuple of plain values, so that it pickles and travels to
// other processes: (start, end or None, gzip, checkpoint input offset,
// checkpoint bits, checkpoint output offset, checkpoint at a member start,
// checkpoint window, reads, bases).
nb::tuple range_tuple(const io::ReadRange& r) {
    const auto& cp = r.checkpoint;
    // UINT64_MAX in the core means the range runs to the end of the file. It crosses to Python as
    // None, and range_from turns None back into UINT64_MAX.
    nb::object end = r.end == UINT64_MAX ? nb::none() : nb::cast(r.end);
    // The order of these ten entries is the layout that range_from reads by index. It reads back
    // only the first eight, so the reads and bases counts are not restored from a tuple.
    return nb::make_tuple(r.start, end, r.gzip, cp.in_offset, cp.bits, cp.out_offset, cp.member_start,
                          nb::bytes(cp.window.data(), cp.window.size()), r.reads, r.bases);
}

io::ReadRange range_from(nb::handle obj) {
    // Any tuple of eight or more entries passes this check; each entry is then checked as it is
    // converted.
    if (!PyTuple_Check(obj.ptr()) || nb::len(obj) < 8)
        raise(PyExc_TypeError, "argument 'range': expected a range tuple from plan_ranges");
    nb::tuple t = nb::borrow<nb::tuple>(obj);
    io::ReadRange r;
    r.start = as_u64(t[0], "range");
    // None at index 1 restores the open end that range_tuple wrote as None.
    r.end = t[1].is_none() ? UINT64_MAX : as_u64(t[1], "range");
    r.gzip = nb::cast<bool>(t[2]);
    r.checkpoint.in_offset = as_u64(t[3], "range");
    const uint64_t bits = as_u64(t[4], "range");
    // Checked before the narrowing cast, so a value such as 300 raises instead of wrapping to 44
    // in a uint8_t.
    if (bits > 7) raise(PyExc_ValueError, "argument 'range': checkpoint bits must be 0..7");
    r.checkpoint.bits = static_cast<uint8_t>(bits);
    r.checkpoint.out_offset = as_u64(t[5], "range");
    r.checkpoint.member_start = nb::cast<bool>(t[6]);
    r.checkpoint.window = std::string(as_bytes(t[7], "range"));
    // The window bytes are copied out of the Python object. More than 32768 of them is refused.
    if (r.checkpoint.window.size() > 32768) raise(PyExc_ValueError, "argument 'range': window longer than 32 KiB");
    return r;
}

// A run of pairs as a tuple of plain values: (range of the first file,
// range of the second or None, batches, pairs, pairs before), the ranges as
// range_tuple gives them.
nb::tuple pair_range_tuple(const io::PairRange& r, bool two) {
    // Without a second file the slot is None. pair_range_from uses exactly that to tell a run
    // planned for two files from one planned for one interleaved file.
    nb::object second = two ? nb::object(range_tuple(r.second)) : nb::none();
    return nb::make_tuple(range_tuple(r.first), second, r.batches, r.pairs, r.pairs_before);
}

io::PairRange pair_range_from(nb::handle obj, bool two) {
    // Unlike range_from, this demands exactly five entries.
    if (!PyTuple_Check(obj.ptr()) || nb::len(obj) != 5)
        raise(PyExc_TypeError, "argument 'run': expected a tuple from plan_pair_ranges");
    nb::tuple t = nb::borrow<nb::tuple>(obj);
    // Raises when the run's shape and the call disagree. For example, two=true with t[1]=None
    // compares true==true and reports a run planned for one interleaved file; two=false with a
    // range at t[1] compares false==false.
    if (t[1].is_none() == two)
        raise(PyExc_ValueError, two ? "argument 'run': planned for one interleaved file, not two files"
                                    : "argument 'run': planned for two files, not one interleaved file");
    // With one file, r.second keeps its default-constructed value.
    io::PairRange r;
    r.first = range_from(t[0]);
    if (two) r.second = range_from(t[1]);
    r.batches = as_u64(t[2], "run");
    r.pairs = as_u64(t[3], "run");
    r.pairs_before = as_u64(t[4], "run");
    return r;
}


// A batch mapped into columns (map_columns, or map_pair_columns for an
// interleaved batch of pairs) as a MappingTable.
nb::object table_of(nb::handle aligner, const PyReadBatch& batch,
                    io::MappingColumns (*columns)(const tessiq::api::Aligner&, const io::QuerySource&)) {
    // Raises TypeError unless the argument is an Aligner. The returned reference lives as long as
    // the Python object does.
    const PyAligner& a = aligner_arg(aligner);
    // Shared holds on the aligner and the batch keep both unchanged while the mapping runs without
    // the interpreter lock.
    SharedHold hold(a.guard), batch_hold(batch.guard);
    // Checked with the lock still held, so a switch combination the aligner cannot map raises
    // before any work starts.
    a.core.check_can_map(a.core.switches);
    io::MappingColumns c;
    {
        nb::gil_scoped_release release;
        // BatchReads presents the batch's reads as a QuerySource for the column mapper that the
        // caller chose (map_columns or map_pair_columns).
        c = columns(a.core, io::BatchReads(batch.core));
    }
    // The columns are moved into the table, not copied.
    return mapping_table(std::move(c));
}

// What the command's text calls share: the holds, the text options, the
// switch check, and the mapping (`map` on the core aligner) with the lock
// released.
template <typename Map>
nb::object map_text_with(nb::handle aligner, const PyReadBatch& batch, bool sam, bool cs, bool md,
                         PyLearnedJunctions* learned, nb::handle read_group, Map&& map) {
    const PyAligner& a = aligner_arg(aligner);
    SharedHold hold(a.guard), batch_hold(batch.guard);
    // Exclusive, and only when a LearnedJunctions is given, since the mapping adds the batch's
    // introns to it.
    std::optional<ExclusiveHold> learned_hold;
    if (learned) learned_hold.emplace(learned->guard);
    io::TextOptions opt;
    opt.format = sam ? io::TextFormat::Sam : io::TextFormat::Paf;
    opt.cs = cs;
    opt.md = md;
    // Without a read group, opt.read_group stays default, so the records get no RG tag.
    if (!read_group.is_none()) opt.read_group = as_str(read_group, "read_group");
    // A copy: cs and md are set for this call's check only, and the aligner's own switches stay as
    // they are.
    tessiq::SwitchRecord sw = a.core.switches;
    sw.do_cs = cs, sw.do_md = md;
    // The check uses the switches this call will map with, cs and md included, and raises before
    // the lock is released.
    a.core.check_can_map(sw);
    std::string text;
    {
        nb::gil_scoped_release release;
        // The mapper gets a null junction store when no LearnedJunctions was given.
        text = map(a.core, opt, learned ? &learned->core : nullptr);
    }
    // rv_policy::move moves the PyText, and so its string, into the new Python Text, so the
    // batch's text is never copied.
    return nb::cast(PyText{std::move(text)}, nb::rv_policy::move);
}

}  // namespace

// The records of a sequence of Mapping objects, copied under shared holds.
tessiq::api::MapResult records_of(nb::handle mappings) {
    // Records are copied out, so the result stays valid whatever later happens to the Mapping
    // objects.
    tessiq::api::MapResult out;
    for (nb::handle item : nb::iter(mappings)) {
        // The first element that is not a Mapping raises TypeError, and the records gathered so
        // far are discarded with out.
        if (!nb::isinstance<PyMapping>(item))
            raise(PyExc_TypeError, std::string("argument 'mappings': expected Mapping objects, got ") +
                                       Py_TYPE(item.ptr())->tp_name);
        const PyMapping& m = nb::cast<const PyMapping&>(item);
        // Each Mapping is held only while its own record is copied, not across the whole
        // iteration.
        SharedHold hold(m.guard);
        out.push_back(m.rec);
    }
    return out;
}

// Shared by every function below that takes an aligner, so they all raise the same TypeError for
// any other object.
const PyAligner& aligner_arg(nb::handle obj) {
    if (!nb::isinstance<PyAligner>(obj))
        raise(PyExc_TypeError, std::string("argument 'aligner': expected Aligner, got ") + Py_TYPE(obj.ptr())->tp_name);
    return nb::cast<const PyAligner&>(obj);
}

// bytes are checked before str. Any other type, bytearray included, raises TypeError naming the
// argument.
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
    // The arguments are converted before the hold, so a conversion error raises with the Mapping
    // not held.
    SharedHold hold(self.guard);
    const tessiq::api::Mapping& m = self.rec;
    // One record alone: its own flags decide (the writers decide per query).
    uint16_t flag = m.strand ? io::SAM_REVERSE : 0;
    if (!m.is_primary)
        flag |= io::SAM_SECONDARY;
    else if (m.is_supplementary)
        flag |= io::SAM_SUPPLEMENTARY;
    std::string out;
    // No read group is passed ({}), so the record carries no RG tag.
    io::append_sam_record(out, {name, seq, qual}, m, flag, {});
    // Removes the last character that append_sam_record wrote, the record's line end, so the
    // returned str holds one record without one. This relies on the append writing at least one
    // character.
    out.pop_back();
    return nb::str(out.data(), out.size());
}

nb::str mapping_to_paf(const PyMapping& self, nb::handle query_name, nb::handle query_len) {
    const std::string name = text_or_bytes(query_name, "query_name");
    // The query length is taken as given and is not checked against the Mapping's own coordinates.
    const uint64_t qlen = as_u64(query_len, "query_len");
    SharedHold hold(self.guard);
    std::string out;
    io::append_paf_record(out, name, qlen, self.rec);
    // As in mapping_to_sam, the last character, the line end, is dropped from the single PAF line.
    out.pop_back();
    return nb::str(out.data(), out.size());
}

void register_io(nb::module_& m) {
    // A submodule of the compiled module; everything defined below is reached as _tessiqpy._io.
    nb::module_ sub = m.def_submodule("_io", "Compiled helpers of tessiqpy.io and the command line (private).");
    register_run_outputs(sub);

    // Text exposes only its length and its buffer. bytes(text) and file.write(text) work through
    // text_getbuffer.
    nb::class_<PyText>(sub, "Text", nb::type_slots(text_slots),
                       "SAM or PAF text of a batch: a read-only buffer (file.write(text), bytes(text)).")
        .def("__len__", [](const PyText& t) { return t.data.size(); });

    nb::class_<PyLearnedJunctions>(sub, "LearnedJunctions", "Introns learned from the batches mapped so far.")
        .def(nb::init<>())
        .def_prop_ro("count", [](const PyLearnedJunctions& self) {
            SharedHold hold(self.guard);
            size_t n = 0;
            // Only a store in its bed form is counted: the sum of its lists' sizes. A store in any
            // other form reports 0.
            if (self.core.is_bed())
                for (const auto& l : std::get<tessiq::JunctionDb::Bed>(self.core.data)) n += l.size();
            return n;
        });
    nb::class_<PyReadBatch>(sub, "ReadBatch", "Reads of one batch, held in one buffer.")
        .def("__len__", [](const PyReadBatch& self) { return self.core.size(); })
        .def_prop_ro("bases", [](const PyReadBatch& self) { return self.core.bases; })
        .def("read", [](const PyReadBatch& self, size_t i) {
            SharedHold hold(self.guard);
            // i is a size_t, so a negative Python index fails nanobind's conversion before it gets
            // here. Any index at or past the size raises IndexError.
            if (i >= self.core.size()) raise(PyExc_IndexError, "read index out of range");
            const io::Query q = self.core.query(i);
            // Name, sequence and quality are copied into new Python objects, so the tuple stays
            // valid after the batch is gone.
            return nb::make_tuple(nb::str(q.name.data(), q.name.size()), nb::bytes(q.seq.data(), q.seq.size()),
                                  nb::bytes(q.qual.data(), q.qual.size()));
        })
        .def(
            "names",
            [](const PyReadBatch& self) {
                SharedHold hold(self.guard);
                const size_t n = self.core.size();
                // n + 1 offsets. For names "r1" and "read2" the result is offsets [0, 2, 7] and
                // data "r1read2", so name 1 is data[2:7].
                std::vector<int64_t> offsets;
                offsets.reserve(n + 1);
                offsets.push_back(0);
                std::string data;
                for (size_t i = 0; i < n; ++i) {
                    data.append(self.core.query(i).name);
                    offsets.push_back(static_cast<int64_t>(data.size()));
                }
                return nb::make_tuple(numpy_from(std::move(offsets)), numpy_from(std::move(data)));
            },
            "Read names as (offsets, data) arrays: name i is data[offsets[i]:offsets[i + 1]].")
        .def(
            "lengths",
            [](const PyReadBatch& self) {
                SharedHold hold(self.guard);
                std::vector<uint64_t> out(self.core.size());
                // Taken from the batch's entries, not by building each query, so no name or
                // sequence is touched.
                for (size_t i = 0; i < out.size(); ++i) out[i] = self.core.entries[i].seq_len;
                return numpy_from(std::move(out));
            },
            "Read lengths as a uint64 array.");

    nb::class_<PyReadBatcher>(sub, "ReadBatcher", "Bounded batches of reads from one FASTA/FASTQ file.")
        .def(
            "__init__",
            [](PyReadBatcher* self, nb::handle path, nb::handle strict, nb::handle copy_tags, bool keep_rg) {
                // require_utf8=false: the path may be one that is not valid UTF-8.
                const std::string p = as_path(path, "path", /*require_utf8=*/false);
                const bool s = as_bool(strict, "strict");
                std::vector<std::string> tags;
                // None means no tags. Each tag must be a str, and the first one that is not raises
                // before any file is opened.
                if (!copy_tags.is_none())
                    for (nb::handle t : copy_tags) tags.push_back(as_str(t, "copy_tags"));
                // All arguments are converted first. Only the construction, which opens the file,
                // runs without the interpreter lock.
                nb::gil_scoped_release release;
                // Placement new into the storage nanobind provides for the instance. If the
                // constructor throws, no object is built there.
                new (self) PyReadBatcher(p, s, std::move(tags), keep_rg);
            },
            nb::arg("path"), nb::kw_only(), nb::arg("strict") = false, nb::arg("copy_tags").none() = nb::none(),
            nb::arg("keep_rg") = true,
            "With strict=True the file is read strictly (FastxReader(strict=True)). An unaligned BAM or\n"
            "CRAM file is read through htslib: each read keeps its RG tag (unless keep_rg=False) and the\n"
            "tags named in copy_tags, which its SAM records carry.")
        .def(
            "next_batch",
            [](PyReadBatcher& self, nb::handle max_bases, nb::handle max_reads) {
                // The count limit is reported to the user as max_reads.
                return next_batch(self, max_bases, max_reads, "max_reads");
            },
            nb::arg("max_bases"), nb::arg("max_reads"),
            "The next batch, or None at the end of the input (which then keeps ending).");

    nb::class_<PyPairedReadBatcher>(sub, "PairedReadBatcher",
                                    "Batches of pairs (mates interleaved) from two files or one interleaved file.")
        .def(
            "__init__",
            [](PyPairedReadBatcher* self, nb::handle path1, nb::handle path2, nb::handle strict,
               nb::handle copy_tags, bool keep_rg) {
                const std::string p1 = as_path(path1, "path1", /*require_utf8=*/false);
                // An empty p2 stands for "no second file". plan_pair_ranges and pair_range_batcher
                // rely on the same convention through !p2.empty().
                const std::string p2 = path2.is_none() ? std::string() : as_path(path2, "path2", false);
                const bool s = as_bool(strict, "strict");
                std::vector<std::string> tags;
                if (!copy_tags.is_none())
                    for (nb::handle t : copy_tags) tags.push_back(as_str(t, "copy_tags"));
                nb::gil_scoped_release release;
                new (self) PyPairedReadBatcher(p1, p2, s, tags, keep_rg);
            },
            nb::arg("path1"), nb::arg("path2").none(), nb::kw_only(), nb::arg("strict") = false,
            nb::arg("copy_tags").none() = nb::none(), nb::arg("keep_rg") = true,
            "path2=None: path1 is interleaved (mate 1 then mate 2 of each pair). Unaligned BAM reads keep\n"
            "tags as ReadBatcher's do.")
        .def(
            "next_batch",
            [](PyPairedReadBatcher& self, nb::handle max_bases, nb::handle max_pairs) {
                // The same template as ReadBatcher, with the count limit reported as max_pairs.
                return next_batch(self, max_bases, max_pairs, "max_pairs");
            },
            nb::arg("max_bases"), nb::arg("max_pairs"),
            "The next pairs as a ReadBatch (mate 1 and mate 2 of pair i at 2i and 2i + 1), or None at the end.");


    sub.def(
        "map_pairs_text",
        [](nb::handle aligner, const PyReadBatch& batch, bool sam, bool cs, bool md, PyLearnedJunctions* learned,
           nb::handle read_group, PyPairTally* tally, PyRunStats* stats) {
            // The tally and the stats are held exclusively for the whole call, taken before
            // map_text_with takes the aligner, batch and learned holds.
            std::optional<ExclusiveHold> tally_hold, stats_hold;
            if (tally) tally_hold.emplace(tally->guard);
            if (stats) stats_hold.emplace(stats->guard);
            return map_text_with(aligner, batch, sam, cs, md, learned, read_group,
                                 [&](const tessiq::api::Aligner& core, const io::TextOptions& opt,
                                     tessiq::JunctionDb* db) {
                                     // The lambda reads tally and stats by reference; a null
                                     // pointer reaches the core for each one that was not given.
                                     return io::map_pairs_to_text(core, batch.core, opt, db,
                                                                  tally ? &tally->core : nullptr,
                                                                  stats ? &stats->core : nullptr);
                                 });
        },
        nb::arg("aligner"), nb::arg("batch"), nb::arg("sam"), nb::arg("cs"), nb::arg("md"),
        nb::arg("learned").none() = nb::none(), nb::arg("read_group").none() = nb::none(),
        nb::arg("tally").none() = nb::none(), nb::arg("stats").none() = nb::none(),
        "map_text over an interleaved batch of pairs: both mates mapped, then paired (SAM records\n"
        "with the pair's flags, mate places and template lengths). `tally` gains the batch's pairs,\n"
        "`stats` (a RunStats) its reads, records and pairs.");

    sub.def(
        "map_text",
        [](nb::handle aligner, const PyReadBatch& batch, bool sam, bool cs, bool md, PyLearnedJunctions* learned,
           nb::handle read_group, PyRunStats* stats) {
            // Only the stats object is held here; the other holds are taken in map_text_with.
            std::optional<ExclusiveHold> stats_hold;
            if (stats) stats_hold.emplace(stats->guard);
            return map_text_with(aligner, batch, sam, cs, md, learned, read_group,
                                 [&](const tessiq::api::Aligner& core, const io::TextOptions& opt,
                                     tessiq::JunctionDb* db) {
                                     // Like map_pairs_text but with no tally. map_to_text maps
                                     // each read on its own, without pairing.
                                     return io::map_to_text(core, batch.core, opt, db, stats ? &stats->core : nullptr);
                                 });
        },
        nb::arg("aligner"), nb::arg("batch"), nb::arg("sam"), nb::arg("cs"), nb::arg("md"),
        nb::arg("learned").none() = nb::none(), nb::arg("read_group").none() = nb::none(),
        nb::arg("stats").none() = nb::none(),
        "Maps a batch on the worker pool and returns its SAM or PAF records, in input order, as a\n"
        "Text (a read-only buffer of the text). With `learned`, introns of the batch are added to\n"
        "it and reads with an unaligned end are mapped again with all introns learned so far. With\n"
        "`read_group` (an ID), every SAM record ends with its RG tag. `stats` (a RunStats) gains the\n"
        "batch's reads and records.");




    sub.def(
        "plan_ranges",
        [](nb::handle path, nb::handle max_bytes, nb::handle strict) {
            const std::string p = as_path(path, "path", /*require_utf8=*/false);
            const uint64_t mb = as_u64(max_bytes, "max_bytes");
            const bool s = as_bool(strict, "strict");
            std::vector<io::ReadRange> ranges;
            {
                nb::gil_scoped_release release;
                // The whole planning pass, which inflates a gzip file once, runs without the
                // interpreter lock.
                ranges = io::plan_ranges(p, mb, s);
            }
            nb::list out;
            // Each range becomes the plain tuple that read_range takes back, so the list can be
            // pickled and sent to worker processes.
            for (const auto& r : ranges) out.append(range_tuple(r));
            return out;
        },
        nb::arg("path"), nb::arg("max_bytes"), nb::kw_only(), nb::arg("strict") = false,
        "Ranges of a FASTA/FASTQ file (plain or gzip) of about max_bytes of text each, as tuples that\n"
        "read_range takes; a gzip file is inflated once to find them (strictly with strict=True).");

    sub.def(
        "read_range",
        [](nb::handle path, nb::handle range, nb::handle strict) {
            const std::string p = as_path(path, "path", /*require_utf8=*/false);
            // The range tuple is parsed and checked with the lock still held, so a malformed one
            // raises before the file is opened.
            const io::ReadRange r = range_from(range);
            const bool s = as_bool(strict, "strict");
            // Freed by the unique_ptr if read_range throws; otherwise handed to Python, which then
            // owns it.
            auto batch = std::make_unique<PyReadBatch>();
            {
                nb::gil_scoped_release release;
                io::read_range(p, r, batch->core, s);
            }
            return nb::cast(batch.release(), nb::rv_policy::take_ownership);
        },
        nb::arg("path"), nb::arg("range"), nb::kw_only(), nb::arg("strict") = false,
        "The reads of one range from plan_ranges, as a ReadBatch; with strict=True read strictly, a fault\n"
        "numbered as in the whole file.");

    sub.def(
        "plan_pair_ranges",
        [](nb::handle path1, nb::handle path2, nb::handle max_bytes, nb::handle batch_bases, nb::handle batch_pairs,
           nb::handle strict) {
            const std::string p1 = as_path(path1, "path1", /*require_utf8=*/false);
            const std::string p2 = path2.is_none() ? std::string() : as_path(path2, "path2", false);
            const uint64_t mb = as_u64(max_bytes, "max_bytes");
            const uint64_t bases = as_u64(batch_bases, "batch_bases");
            const uint64_t pairs = as_u64(batch_pairs, "batch_pairs");
            const bool s = as_bool(strict, "strict");
            std::vector<io::PairRange> runs;
            {
                nb::gil_scoped_release release;
                // batch_pairs is narrowed to size_t for the core. On a 64-bit build this keeps
                // every value.
                runs = io::plan_pair_ranges(p1, p2, mb, bases, static_cast<size_t>(pairs), s);
            }
            nb::list out;
            // Whether the second range is written as a tuple or as None follows from whether path2
            // was given.
            for (const auto& r : runs) out.append(pair_range_tuple(r, !p2.empty()));
            return out;
        },
        nb::arg("path1"), nb::arg("path2").none(), nb::arg("max_bytes"), nb::arg("batch_bases"),
        nb::arg("batch_pairs"), nb::kw_only(), nb::arg("strict") = false,
        "Runs of whole PairedReadBatcher batches (of batch_bases and batch_pairs, counted from the\n"
        "start) of two files, or of one interleaved file when path2 is None, each about max_bytes of\n"
        "text, as tuples (range of file 1, range of file 2 or None, batches, pairs, pairs before).\n"
        "The files are read once as the batcher reads them, so their faults and pairing errors raise\n"
        "here.");

    sub.def(
        "pair_range_batcher",
        [](nb::handle path1, nb::handle path2, nb::handle run, nb::handle strict) {
            const std::string p1 = as_path(path1, "path1", /*require_utf8=*/false);
            const std::string p2 = path2.is_none() ? std::string() : as_path(path2, "path2", false);
            // The same flag checks that the run matches the call: a run planned for two files
            // given with path2=None raises ValueError.
            const io::PairRange r = pair_range_from(run, !p2.empty());
            const bool s = as_bool(strict, "strict");
            std::unique_ptr<PyPairedReadBatcher> out;
            {
                nb::gil_scoped_release release;
                // The core batcher, already placed at the run's start, is moved into a new
                // PyPairedReadBatcher through its rvalue constructor.
                out = std::make_unique<PyPairedReadBatcher>(io::pair_range_batcher(p1, p2, r, s));
            }
            return nb::cast(out.release(), nb::rv_policy::take_ownership);
        },
        nb::arg("path1"), nb::arg("path2").none(), nb::arg("run"), nb::kw_only(), nb::arg("strict") = false,
        "A PairedReadBatcher from the start of one run of plan_pair_ranges: with the planned sizes,\n"
        "its first `batches` batches are the run's.");

    sub.def(
        "map_pairs_table",
        [](nb::handle aligner, const PyReadBatch& batch) { return table_of(aligner, batch, io::map_pair_columns); },
        nb::arg("aligner"), nb::arg("batch"),
        "Aligner.map_pairs_table over an interleaved batch of pairs (mate 1 and mate 2 of pair i at\n"
        "2i and 2i + 1): a tessiqpy.table.MappingTable, query_index the pair's position.");

    sub.def("column_schema", &column_schema,
            "The columns of a MappingTable in order, as (name, dtype, kind) tuples: dtype as NumPy names it\n"
            "(\"bytes\" for texts), kind \"scalar\", \"nullable\" (-1 where the value is unknown) or \"text\"\n"
            "(name_offsets, name_data and name_valid arrays).");

    sub.def(
        "map_table",
        [](nb::handle aligner, const PyReadBatch& batch) { return table_of(aligner, batch, io::map_columns); },
        nb::arg("aligner"), nb::arg("batch"),
        "Aligner.map_table over the reads of a ReadBatch: a tessiqpy.table.MappingTable.");

    sub.def(
        "sam_header",
        [](nb::handle aligner, nb::handle command_line, nb::handle version, nb::handle read_group) {
            const PyAligner& a = aligner_arg(aligner);
            const std::string cl = as_str(command_line, "command_line");
            const std::string v = as_str(version, "version");
            // An absent read_group becomes an empty string for append_sam_header.
            const std::string rg = read_group.is_none() ? std::string() : as_str(read_group, "read_group");
            SharedHold hold(a.guard);
            std::string out;
            // The target list is built under the shared hold, so the index cannot change while it
            // is read.
            const std::vector<io::Target> targets = io::targets_of(a.core.index);
            io::append_sam_header(out, targets, cl, v, rg);
            return to_bytes(out);
        },
        nb::arg("aligner"), nb::arg("command_line"), nb::arg("version"), nb::arg("read_group").none() = nb::none(),
        "The SAM header; `read_group` is a whole @RG line (without its line end), checked by the caller.");

    sub.def(
        "sketch_params",
        [](nb::handle aligner) {
            const PyAligner& a = aligner_arg(aligner);
            SharedHold hold(a.guard);
            const tessiq::Index& idx = a.core.index;
            // The flag is wrapped in nb::bool_ so that Python gets True or False.
            return nb::make_tuple(idx.kmer_size, idx.window_size, nb::bool_(idx.homopolymer_compressed));
        },
        nb::arg("aligner"), "(k, w, homopolymer compression) of the aligner's index.");

    sub.def(
        "presets",
        [] {
            nb::list out;
            // Walks every integer from 0 to PRESET_COUNT - 1 and casts each to a Preset.
            for (int i = 0; i < tessiq::PRESET_COUNT; ++i) {
                const auto p = static_cast<tessiq::Preset>(i);
                // nb::borrow adds a reference, so the list holds its own reference to each Preset
                // member.
                out.append(nb::make_tuple(tessiq::preset_name(p), nb::borrow(preset_member(p))));
            }
            return out;
        },
        "The presets by the names the command line takes, as (name, Preset) pairs in the core's order.");

    sub.def(
        "preset_sketch_params",
        [](nb::handle preset) {
            tessiq::IndexParams ip;
            // prepare_options fills a fresh IndexParams from the preset, so the result depends
            // only on the preset and not on any aligner.
            tessiq::api::prepare_options(preset_from(preset), ip);
            return nb::make_tuple(ip.k, ip.w, nb::bool_(ip.is_hpc));
        },
        nb::arg("preset"), "(k, w, homopolymer compression) that the preset indexes with.");

    sub.def(
        "build_info",
        [] {
            const tessiq::CpuFeatures& cpu = tessiq::cpu_features();
            nb::list cpu_sets;
            // sse2 is listed for every CPU, with no feature check.
            cpu_sets.append("sse2");
            if (cpu.sse41) cpu_sets.append("sse4.1");
            if (cpu.avx2) cpu_sets.append("avx2");
            // avx512 is listed only when the CPU offers both the F and BW extensions.
            if (cpu.avx512f && cpu.avx512bw) cpu_sets.append("avx512");
            nb::dict d;
            d["inflater"] = std::string(tessiq::inflater_name());
            // A fixed tuple: the kernel sets built in, whatever the CPU offers.
            d["kernels"] = nb::make_tuple("sse2", "sse4.1", "avx2", "avx512");
            d["cpu"] = cpu_sets;
            // select_dp_level is called at the time of the call, so the level reported is the one
            // chosen now.
            d["dp_level"] = std::string(tessiq::simd_level_name(tessiq::select_dp_level()));
            return d;
        },
        "What this build and CPU use: the gzip inflater ('isa-l' or 'zlib'), the vector kernel sets built\n"
        "in, those the CPU offers, and the DP kernel level chosen now.");

    sub.def(
        "targets",
        [](nb::handle aligner) {
            const PyAligner& a = aligner_arg(aligner);
            SharedHold hold(a.guard);
            nb::list out;
            // Targets come in the order of index.seqs, so entry i is target id i.
            for (const auto& t : a.core.index.seqs) out.append(nb::make_tuple(nb::str(t.name.data(), t.name.size()), t.len));
            return out;
        },
        nb::arg("aligner"), "(name, length) of every target, in id order.");

    sub.def(
        "format_sam",
        [](nb::handle query_name, nb::handle query_seq, nb::handle mappings, nb::handle query_qual,
           nb::handle read_group) {
            const std::string name = text_or_bytes(query_name, "query_name");
            const std::string seq = text_or_bytes(query_seq, "query_seq");
            const std::string qual = optional_text(query_qual, "query_qual");
            const std::string rg = read_group.is_none() ? std::string() : as_str(read_group, "read_group");
            // The records are copied before formatting; an empty sequence of Mappings still gives
            // one unmapped record.
            const tessiq::api::MapResult recs = records_of(mappings);
            std::string out;
            io::append_sam(out, {name, seq, qual}, recs, rg);
            return to_bytes(out);
        },
        nb::arg("query_name"), nb::arg("query_seq"), nb::arg("mappings"), nb::arg("query_qual").none() = nb::none(),
        nb::arg("read_group").none() = nb::none(),
        "The SAM records of one query (an unmapped record when there is no mapping); with\n"
        "`read_group` (an ID), each ends with its RG tag.");

    sub.def(
        "format_sam_pair",
        [](nb::handle query_name, nb::handle seq1, nb::handle seq2, nb::handle mappings1, nb::handle mappings2,
           nb::handle qual1, nb::handle qual2, nb::handle read_group) {
            const std::string name = text_or_bytes(query_name, "query_name");
            const std::string s1 = text_or_bytes(seq1, "query_seq1"), s2 = text_or_bytes(seq2, "query_seq2");
            const std::string q1 = optional_text(qual1, "query_qual1"), q2 = optional_text(qual2, "query_qual2");
            const std::string rg = read_group.is_none() ? std::string() : as_str(read_group, "read_group");
            const tessiq::api::MapResult r1 = records_of(mappings1), r2 = records_of(mappings2);
            // The pair is proper as the pairing said (its records say so);
            // the rest of the SAM fields follow from both mates' primaries.
            tessiq::api::PairInfo info;
            // Proper only when both mates have records and both first records were marked proper.
            // For example, with mate 2 unmapped, r2 is empty, so info.proper is false.
            info.proper = !r1.empty() && !r2.empty() && r1.front().is_proper_pair && r2.front().is_proper_pair;
            std::string out;
            // Both mates share the query name; each keeps its own sequence and quality.
            io::append_sam_pair(out, {name, s1, q1}, {name, s2, q2}, r1, r2, info, rg);
            return to_bytes(out);
        },
        nb::arg("query_name"), nb::arg("query_seq1"), nb::arg("query_seq2"), nb::arg("mappings1"),
        nb::arg("mappings2"), nb::arg("query_qual1").none() = nb::none(), nb::arg("query_qual2").none() = nb::none(),
        nb::arg("read_group").none() = nb::none(),
        "The SAM records of both mates of a pair, mate 1's first, with the pair's flags, mate places\n"
        "and template lengths.");

    sub.def(
        "format_paf",
        [](nb::handle query_name, nb::handle query_len, nb::handle mappings) {
            const std::string name = text_or_bytes(query_name, "query_name");
            // As in mapping_to_paf, the query length is taken as given.
            const uint64_t qlen = as_u64(query_len, "query_len");
            const tessiq::api::MapResult recs = records_of(mappings);
            std::string out;
            io::append_paf(out, name, qlen, recs);
            return to_bytes(out);
        },
        nb::arg("query_name"), nb::arg("query_len"), nb::arg("mappings"), "The PAF lines of one query.");

    sub.def(
        "build_index",
        [](nb::handle path, nb::handle preset, nb::handle k, nb::handle w, nb::handle memory_limit) {
            // Unlike the read paths above, the reference path must be valid UTF-8.
            const std::string p = as_path(path, "path", /*require_utf8=*/true);
            const tessiq::Preset pr = preset_from(preset);
            const std::optional<uint64_t> kv = optional_u64(k, "k"), wv = optional_u64(w, "w");
            // Without memory_limit the core gets 0.
            const uint64_t limit = optional_u64(memory_limit, "memory_limit").value_or(0);
            // An optional, so the Index is built only once, inside the block without the
            // interpreter lock, and then moved out.
            std::optional<tessiq::Index> idx;
            {
                nb::gil_scoped_release release;
                idx = io::build_index(p, pr, kv, wv, limit);
            }
            // The built index is moved into a new PyIndex, which the Python object owns and
            // deletes.
            return nb::cast(new PyIndex(std::move(*idx)), nb::rv_policy::take_ownership);
        },
        nb::arg("path"), nb::arg("preset").none() = nb::none(), nb::arg("k").none() = nb::none(),
        nb::arg("w").none() = nb::none(), nb::arg("memory_limit").none() = nb::none(),
        "An Index built from a FASTA file (plain or gzip) with the preset's k, w and compression; a\n"
        "FASTQ file gives an index of its reads. With memory_limit (bytes) the seed table is filled\n"
        "in as many parts as keep the build within it: the same index."),

    sub.def(
        "reference_aligner",
        [](nb::handle path, nb::handle preset) {
            // Built into the aligner, not copied into it as Aligner(Index)
            // must: a large genome's index is held once.
            PyAligner* a = aligner_from_file(path, preset, [](const std::string& p, tessiq::Preset pr) {
                // The index is built here and handed straight to the aligner as one already
                // loaded, with k and w left to the preset.
                return tessiq::api::Aligner::from_loaded_index(io::build_index(p, pr, std::nullopt, std::nullopt),
                                                               pr);
            });
            // aligner_from_file returns a new PyAligner that Python then owns and deletes.
            return nb::cast(a, nb::rv_policy::take_ownership);
        },
        nb::arg("path"), nb::arg("preset").none() = nb::none(),
        "An Aligner for a FASTA or FASTQ reference, its index built as build_index builds it.");
}

}  // namespace tessiqpy
