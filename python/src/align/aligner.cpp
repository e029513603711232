// The Python Aligner: constructors, single and batch mapping, junction
// loading, sequence look-ups and the options.
#include <nanobind/stl/string.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "align/py_align.h"
#include "align/py_index.h"
#include "io/py_io.h"
#include "io/batch.h"
#include "io/sam.h"
#include "options_py.h"

namespace tessiqpy {

namespace {

constexpr char BASE_CHARS[] = "ACGTN";

const std::string CLASS_DOC = signature_doc(
    "Aligner(index, preset=..., do_cigar=True, do_cs=True, do_md=True)",
    "The `Aligner` orchestrates the alignment process.\n\n"
    "It encapsulates the alignment configuration (a preset's options, loaded\n"
    "splice junctions, which strings to compute) and its own copy of the index\n"
    "to map query sequences against reference targets.\n\n"
    "Args:\n"
    "    index (Index): the reference; the aligner keeps a private copy.\n"
    "    preset (Preset | None): the use case. Defaults to Preset.MapOnt.\n"
    "    do_cigar (bool): whether to compute CIGAR strings (base-level\n"
    "        alignment). Defaults to True.\n"
    "    do_cs (bool): whether to compute `cs` tags. Defaults to True.\n"
    "    do_md (bool): whether to compute `md` tags. Defaults to True.\n\n"
    "Create a new aligner instance using an already built index.\n\n"
    "Example:\n"
    "    >>> from tessiqpy import Aligner, Index, Preset\n"
    "    >>> import random\n"
    "    >>> rng = random.Random(1)\n"
    "    >>> genome = bytes(rng.choice(b\"ACGT\") for _ in range(5000))\n"
    "    >>> index = Index.build([(b\"chr1\", genome)])\n"
    "    >>> aligner = Aligner(index, preset=Preset.MapOnt)\n"
    "    >>> for mapping in aligner.map(b\"query1\", genome[1000:2000]):\n"
    "    ...     print(mapping.target_start, mapping.score)\n"
    "    1000 2000");

constexpr const char* FROM_FASTA_DOC =
    "Create an aligner from a FASTA file.\n\n"
    "The file may be gzip-compressed. The index is built with the preset's\n"
    "k-mer and window sizes, on all cores, with the interpreter lock released.\n"
    "CIGAR strings are computed; cs and MD strings are not.\n\n"
    "Args:\n"
    "    path (str | os.PathLike): the FASTA file.\n"
    "    preset (Preset | None): defaults to Preset.MapOnt.\n\n"
    "Raises:\n"
    "    OSError: the file cannot be read; its filename is the path, its errno\n"
    "        and strerror the system's (FileNotFoundError for a missing file).";

constexpr const char* FROM_INDEX_DOC =
    "Create an aligner from an index file.\n\n"
    "CIGAR strings are computed; cs and MD strings are not.\n\n"
    "Args:\n"
    "    path (str | os.PathLike): an index file saved by `Index.save_mapped`\n"
    "        or `Index.save` (or a foreign index file).\n"
    "    preset (Preset | None): defaults to Preset.MapOnt.\n"
    "    mmap (bool): read a file of the mapped format in place, shared with\n"
    "        every process that maps it (True, the default), or copy it into\n"
    "        private memory (False; also done on network file systems).\n"
    "        Other formats are always copied.\n\n"
    "Raises:\n"
    "    OSError: the file cannot be read or is not an index.";

constexpr const char* MAP_DOC =
    "Maps a single query sequence sequentially to the targets.\n\n"
    "The interpreter lock is released while mapping.\n\n"
    "Args:\n"
    "    query_name (bytes): the query's name (it seeds the tie-breaking).\n"
    "    query_seq (bytes): the bases.\n\n"
    "Returns:\n"
    "    MappingIterator: the alignments, best first.\n\n"
    "Raises:\n"
    "    ValueError: base-level alignment is asked of an index without bases.";

constexpr const char* MAP_BATCH_DOC =
    "Performs highly parallelized batch alignments mapping over multiple queries.\n\n"
    "Releases the interpreter lock and maps the queries on all cores of the\n"
    "shared worker pool; the query bytes are read in place, not copied.\n\n"
    "Args:\n"
    "    queries (list[tuple[bytes, bytes]]): (name, sequence) pairs.\n"
    "    learn_junctions (bool): for spliced short reads: introns that the\n"
    "        batch's reads show with long enough overhangs place the ends of\n"
    "        other reads that are too short to align alone (a second pass over\n"
    "        reads with an unaligned end). A read's result then depends on\n"
    "        the rest of the batch. Defaults to False.\n\n"
    "Returns:\n"
    "    list[MappingIterator]: one per query, in input order.";

constexpr const char* MAP_PAIR_DOC =
    "Maps the two mates of one pair (paired-end reads) and pairs them.\n\n"
    "Each mate is mapped alone; then the placements are scored together (a\n"
    "bonus for a concordant pair), a mate without a placement that agrees\n"
    "with its partner's is searched for where the insert sizes expect it, and\n"
    "the mapping qualities reflect the pairing. One pair has no insert-size\n"
    "distribution of its own: the options' pairing parameters give it (use\n"
    "`map_pairs` to let a batch estimate its own).\n\n"
    "Args:\n"
    "    query_name (bytes): the pair's name (it seeds the tie-breaking).\n"
    "    query_seq1 (bytes): mate 1's bases, as read.\n"
    "    query_seq2 (bytes): mate 2's bases, as read.\n\n"
    "Returns:\n"
    "    tuple[MappingIterator, MappingIterator]: mate 1's and mate 2's\n"
    "    alignments, the chosen one first; every `Mapping` carries the pair's\n"
    "    facts (mate, is_proper_pair, mate_target_name, mate_target_start,\n"
    "    mate_strand, template_len). Write them with `tessiqpy.io.SamWriter.write_pair`.";

constexpr const char* MAP_PAIRS_DOC =
    "Maps a batch of pairs on all cores with the interpreter lock released.\n\n"
    "The batch's confidently placed pairs give its insert-size distribution\n"
    "and orientation (the options' pairing parameters when there are too\n"
    "few); the pairing is then as for `map_pair`. The command line maps each\n"
    "of its batches of pairs so.\n\n"
    "Args:\n"
    "    pairs (list[tuple[bytes, bytes, bytes]]): (name, mate 1's bases,\n"
    "        mate 2's bases) for each pair.\n\n"
    "Returns:\n"
    "    list[tuple[MappingIterator, MappingIterator]]: one per pair, in input order.";

constexpr const char* MAP_PAIRS_TABLE_DOC =
    "Maps a batch of pairs as `map_pairs` does and returns the results as columns.\n\n"
    "Args:\n"
    "    pairs (list[tuple[bytes, bytes, bytes]]): (name, mate 1's bases,\n"
    "        mate 2's bases) for each pair.\n\n"
    "Returns:\n"
    "    tessiqpy.table.MappingTable: the rows of mate 1, then mate 2, of each\n"
    "    pair in input order; `query_index` is the pair's position and `mate`\n"
    "    the mate's number; `sam_flag` carries the pair's flags as SAM gets them.";

constexpr const char* MAP_TABLE_DOC =
    "Maps a batch of queries and returns the results as columns.\n\n"
    "Like `map_batch`, on all cores with the interpreter lock released, but\n"
    "no Python object is made per mapping: the result is a `MappingTable`\n"
    "of NumPy arrays, one row per mapping, queries in input order.\n\n"
    "Args:\n"
    "    queries (list[tuple[bytes, bytes]]): (name, sequence) pairs.\n\n"
    "Returns:\n"
    "    tessiqpy.table.MappingTable: `query_index` gives each row's position\n"
    "    in `queries`; every scalar property of `Mapping` is a column, plus\n"
    "    `sam_flag` and the texts target_name, cigar, cs and md.";

constexpr const char* BED_DOC =
    "Load splice junctions from a BED file.\n\n"
    "BED6 lines are introns; BED12 lines are transcripts whose exon gaps are\n"
    "introns. The junctions replace any loaded before.\n\n"
    "Args:\n"
    "    path (str | os.PathLike): the BED file.\n\n"
    "Raises:\n"
    "    OSError: the file cannot be read (\"Failed to load junctions: ...\").";

constexpr const char* SPSC_DOC =
    "Load splice junctions from a SPSC file.\n\n"
    "Each line scores one splice site: target name, position, strand, D or A,\n"
    "score. The sites replace any junctions loaded before.\n\n"
    "Args:\n"
    "    path (str | os.PathLike): the SPSC file.\n"
    "    scale (float | None): Optional scaling factor. Defaults to 0.7.\n\n"
    "Raises:\n"
    "    OSError: the file cannot be read (\"Failed to load junctions: ...\").";

constexpr const char* SEQ_DOC =
    "Returns the sequence for a given target name.\n\n"
    "Args:\n"
    "    name (str): the target name; the first target with it is read.\n"
    "    start (int | None): 0-based start. Defaults to 0.\n"
    "    end (int | None): 0-based end, exclusive. Defaults to the end of the\n"
    "        sequence.\n\n"
    "Raises:\n"
    "    ValueError: the name is not found, or the index holds no bases.";

// Passes the name bytes through decode_name before mapping; the sequence goes on as a view, so
// both views must point into objects that stay alive until map_seq returns.
tessiq::api::MapResult map_one(const tessiq::api::Aligner& a, std::string_view name, std::string_view seq) {
    return a.map_seq(decode_name(name), seq);
}

// Every argument is checked and converted with the interpreter lock held, so a bad argument raises
// before any copying starts. The lock is then released only for copying the index and building the
// core aligner. The switches are applied afterwards.
PyAligner* aligner_new(nb::handle index, nb::handle preset, nb::handle do_cigar, nb::handle do_cs,
                       nb::handle do_md) {
    // The index arrives as a plain handle, so its type is checked here, and the message names the
    // type actually given, e.g. "argument 'index': expected Index, got str".
    if (!nb::isinstance<PyIndex>(index))
        raise(PyExc_TypeError,
              std::string("argument 'index': expected Index, got ") + Py_TYPE(index.ptr())->tp_name);
    // These conversions read Python objects, so they must finish before the lock is released
    // below.
    const tessiq::Preset p = preset_from(preset);
    const bool cigar = as_bool(do_cigar, "do_cigar"), cs = as_bool(do_cs, "do_cs"), md = as_bool(do_md, "do_md");
    const PyIndex& src = nb::cast<const PyIndex&>(index);
    // The hold on the source Index's guard lasts until the function returns, so it covers the copy
    // of src.core made below.
    SharedHold hold(src.guard);
    // An optional, because the aligner is built inside the release scope but used after it, and
    // Aligner needs no default state this way.
    std::optional<tessiq::api::Aligner> core;
    {
        // The aligner owns its copy: later changes to the Index object (say,
        // strip_sequences) do not reach it.
        nb::gil_scoped_release release;
        // A full copy of the index, made without the interpreter lock because it touches no Python
        // object and may take long.
        tessiq::Index copy = src.core;
        core = tessiq::api::Aligner::from_loaded_index(std::move(copy), p);
    }
    // The switches are set after construction, with the lock held again, overriding whatever
    // from_loaded_index chose.
    core->switches.do_cigar = cigar;
    core->switches.do_cs = cs;
    core->switches.do_md = md;
    // A raw heap object; __init__ wraps it in a unique_ptr and moves its core out.
    return new PyAligner(std::move(*core));
}

nb::object make_iterator(tessiq::api::MapResult&& r) {
    // take_ownership gives the heap iterator to Python, which deletes it when the Python object
    // dies; the MapResult is moved in, not copied.
    return nb::cast(new PyMappingIterator(std::move(r)), nb::rv_policy::take_ownership);
}

nb::object aligner_map(const PyAligner& self, nb::handle query_name, nb::handle query_seq) {
    // The views point into the caller's bytes objects, which stay referenced for the whole call,
    // so they remain valid while the lock is released.
    const std::string_view name = as_bytes(query_name, "query_name");
    const std::string_view seq = as_bytes(query_seq, "query_seq");
    // The shared hold on this aligner's guard lasts until return and so covers the mapping below.
    SharedHold hold(self.guard);
    tessiq::api::MapResult r;
    {
        nb::gil_scoped_release release;
        // Only the views and self.core are used here, so no Python API is called without the lock.
        r = map_one(self.core, name, seq);
    }
    return make_iterator(std::move(r));
}

nb::list aligner_map_batch(const PyAligner& self, nb::handle queries, nb::handle learn_junctions) {
    PairList list = as_pair_list(queries, "queries");
    const bool learn = as_bool(learn_junctions, "learn_junctions");
    SharedHold hold(self.guard);
    // Checked once, with the lock still held, before the whole batch starts mapping.
    self.core.check_can_map(self.core.switches);
    std::vector<tessiq::api::MapResult> results;
    {
        nb::gil_scoped_release release;
        results = tessiq::io::map_results(self.core, list.items, learn);
    }
    nb::list out;
    // The Python iterators are made only after the lock is back, one per result, in the order of
    // results.
    for (auto& r : results) out.append(make_iterator(std::move(r)));
    return out;
}

// Pairs as the batch driver's queries: mate 1 and mate 2 of pair i at 2i and
// 2i + 1, both under the pair's name.
struct PairTriple {
    // Views into bytes objects: they are valid only while the objects that own those bytes are
    // referenced.
    std::string_view name, seq1, seq2;
};

// Presents n pairs as 2n queries. For example, query 5 is pair 5 / 2 = 2, and 5 % 2 = 1 selects
// seq2, so it is mate 2 of the third pair.
class PairQueries final : public tessiq::io::QuerySource {
public:
    explicit PairQueries(const std::vector<PairTriple>& pairs) : pairs_(pairs) {}
    size_t size() const override { return 2 * pairs_.size(); }
    tessiq::io::Query at(size_t i) const override {
        const PairTriple& p = pairs_[i / 2];
        return {p.name, i % 2 ? p.seq2 : p.seq1, {}};
    }

private:
    // Only a reference, so a PairQueries must not outlive the vector; in this file each one is a
    // temporary inside a single call.
    const std::vector<PairTriple>& pairs_;
};

// Both mates' results of every pair, in input order, the pair's facts on
// every record.
class PairResults final : public tessiq::io::PairSink {
public:
    // Sized to the pair count up front, so take can store each pair at its own index whatever
    // order the pairs arrive in.
    explicit PairResults(size_t n) : out(n) {}
    void take(size_t, size_t i, const tessiq::io::Query&, const tessiq::io::Query&, tessiq::api::MapResult&& r1,
              tessiq::api::MapResult&& r2, const tessiq::api::PairInfo& info) override {
        // Stamps the pair's facts onto both mates' results before they are stored; the first
        // size_t argument is unused.
        tessiq::io::set_mate_fields(r1, r2, info);
        out[i] = {std::move(r1), std::move(r2)};
    }
    std::vector<std::pair<tessiq::api::MapResult, tessiq::api::MapResult>> out;
};

nb::list map_pair_list(const PyAligner& self, const std::vector<PairTriple>& pairs) {
    // Parsing happened before this call, so only the hold, the check and the mapping follow, in
    // that order.
    SharedHold hold(self.guard);
    self.core.check_can_map(self.core.switches);
    PairResults sink(pairs.size());
    {
        nb::gil_scoped_release release;
        tessiq::io::BatchSettings s;
        // Turns on name decoding for the batch's queries.
        s.decode_names = true;
        tessiq::io::map_pairs(self.core, PairQueries(pairs), s, sink);
    }
    nb::list out;
    // Each pair becomes a tuple of two iterators, mate 1 first, in input order.
    for (auto& [r1, r2] : sink.out) out.append(nb::make_tuple(make_iterator(std::move(r1)), make_iterator(std::move(r2))));
    return out;
}

nb::object aligner_map_pair(const PyAligner& self, nb::handle name, nb::handle seq1, nb::handle seq2) {
    // A single pair goes through the same batch path as map_pairs; element 0 of the one-element
    // list is its tuple.
    const std::vector<PairTriple> pairs{
        {as_bytes(name, "query_name"), as_bytes(seq1, "query_seq1"), as_bytes(seq2, "query_seq2")}};
    return map_pair_list(self, pairs)[0];
}

// The owner out-parameter keeps the private list alive, and that list references the tuples whose
// bytes the returned views point into. The caller must keep owner in scope while the triples are
// used.
std::vector<PairTriple> as_pair_triples(nb::handle pairs, nb::object& owner) {
    const char* prefix = "argument 'pairs': ";
    // A str is rejected explicitly: it is itself a sequence and would otherwise pass the
    // PySequence_Check test.
    if (PyUnicode_Check(pairs.ptr()) || !PySequence_Check(pairs.ptr()))
        raise(PyExc_TypeError, std::string(prefix) + "expected a sequence of (name, seq1, seq2) tuples of bytes");
    // A private list: the caller's may change while the lock is released.
    owner = nb::steal(PySequence_List(pairs.ptr()));
    // PySequence_List fails when iterating the argument raises; the pending Python error is then
    // propagated.
    if (!owner.is_valid()) throw nb::python_error();
    // Sizes and items come from the private copy only, never from the caller's object.
    const Py_ssize_t n = PyList_GET_SIZE(owner.ptr());
    std::vector<PairTriple> items;
    items.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        // A borrowed reference, kept alive by the owner list.
        nb::handle item = PyList_GET_ITEM(owner.ptr(), i);
        if (!PyTuple_Check(item.ptr()))
            raise(PyExc_TypeError, std::string(prefix) + "expected (name, seq1, seq2) tuples, got an element of type " +
                                       Py_TYPE(item.ptr())->tp_name);
        // Only tuples of exactly three elements are accepted, e.g. a 2-tuple raises "expected
        // tuple of length 3, but got tuple of length 2".
        if (PyTuple_GET_SIZE(item.ptr()) != 3)
            raise(PyExc_ValueError, "expected tuple of length 3, but got tuple of length " +
                                        std::to_string(PyTuple_GET_SIZE(item.ptr())));
        items.push_back({as_bytes(PyTuple_GET_ITEM(item.ptr(), 0), "pairs"),
                         as_bytes(PyTuple_GET_ITEM(item.ptr(), 1), "pairs"),
                         as_bytes(PyTuple_GET_ITEM(item.ptr(), 2), "pairs")});
    }
    return items;
}

nb::list aligner_map_pairs(const PyAligner& self, nb::handle pairs) {
    // Declared here so the list it keeps alive outlives map_pair_list's use of the views.
    nb::object owner;
    return map_pair_list(self, as_pair_triples(pairs, owner));
}

nb::object aligner_map_pairs_table(const PyAligner& self, nb::handle pairs) {
    nb::object owner;
    // The parsed triples and their owner stay in scope through the mapping and the building of the
    // table.
    const std::vector<PairTriple> items = as_pair_triples(pairs, owner);
    SharedHold hold(self.guard);
    self.core.check_can_map(self.core.switches);
    tessiq::io::MappingColumns c;
    {
        nb::gil_scoped_release release;
        // Results are gathered straight into columns without the lock; the table object is built
        // only after the lock is back.
        c = tessiq::io::map_pair_columns(self.core, PairQueries(items));
    }
    return mapping_table(std::move(c));
}

template <typename Load>
void load_junctions(PyAligner& self, nb::handle path, const char* invalid, Load load) {
    // The exclusive hold is taken before the path is even converted, and it lasts through the
    // load. The interpreter lock stays held throughout.
    ExclusiveHold hold(self.guard);
    std::string p;
    try {
        p = as_path(path, "path", /*require_utf8=*/true);
    } catch (nb::python_error& e) {
        // Only a ValueError from the conversion is replaced by the caller's message; any other
        // Python error, such as a TypeError for a non-path, passes through unchanged.
        if (!e.matches(PyExc_ValueError)) throw;
        raise(PyExc_ValueError, invalid);
    }
    try {
        load(p);
    } catch (const tessiq::Error& e) {
        raise(PyExc_OSError, std::string("Failed to load junctions: ") + e.what());
    }
}

// The range is clamped to the target. For a target of length 100, start 90 and end 200 give bases
// 90 to 100 (10 bases). Start 150 gives s = e = 100, and so an empty string.
nb::str aligner_seq(const PyAligner& self, nb::handle name, nb::handle start, nb::handle end) {
    SharedHold hold(self.guard);
    const tessiq::Index& idx = self.core.index;
    const std::string n = as_str(name, "name");
    const bool has_start = !start.is_none(), has_end = !end.is_none();
    // start and end are converted before the name lookup, so a bad value raises before an unknown
    // name does.
    const uint64_t sv = has_start ? as_u64(start, "start") : 0;
    const uint64_t ev = has_end ? as_u64(end, "end") : 0;
    const std::optional<uint32_t> rid = idx.find_target(n);
    // An unknown name is reported before stripped sequences are.
    if (!rid) raise(PyExc_ValueError, "Sequence not found: " + n);
    const uint64_t len = idx.seqs[*rid].len;
    const uint64_t s = has_start ? std::min(sv, len) : 0;
    // An end past the target, or no end at all, means the target's length.
    const uint64_t e = (has_end && ev <= len) ? ev : len;
    // Checked before the empty-range return, so even an empty range raises on an index without
    // bases.
    if (!idx.has_sequences())
        raise(PyExc_ValueError, "Sequences were stripped from the index: cannot read bases of '" + n + "'");
    if (s >= e) return nb::str("");
    std::vector<uint8_t> codes = idx.get_region_nt4(*rid, s, e);
    // Converted in place: codes 0 to 3 become A, C, G, T, and any code of 4 or more becomes N,
    // e.g. {0, 3, 7} gives "ATN".
    for (uint8_t& c : codes) c = static_cast<uint8_t>(BASE_CHARS[c < 4 ? c : 4]);
    return nb::str(reinterpret_cast<const char*>(codes.data()), codes.size());
}

const std::string& options_doc() {
    // Built once, on first call, with function-local static storage, so the c_str() pointer handed
    // to def_prop_rw stays valid.
    static const std::string doc = std::string(
        "The mapping options: reading returns a copy (Get the current mapping\n"
        "options); assigning a MapOptions sets every value (Set the mapping\n"
        "options), keeping the preset's modes. Scores that the alignment kernels\n"
        "cannot represent raise ValueError and leave the options unchanged.\n\n") + OPTIONS_COPY_DOC;
    return doc;
}

// The errno whose system text is `text`, or 0: the core reports a file's
// failure by the system's text alone.
int errno_of(const char* text) {
    // Tries errno values 1 to 255 and returns the first whose strerror text matches exactly; a
    // text outside that range, or a non-system one, yields 0.
    for (int e = 1; e < 256; ++e)
        if (std::strcmp(std::strerror(e), text) == 0) return e;
    return 0;
}

// An aligner from the FASTA file at `path`; a failure to read it raises
// OSError as open() does (errno, the system's text, the file name), so that
// callers can catch FileNotFoundError and report which file it was.
PyAligner* aligner_from_fasta(nb::handle path, nb::handle preset) {
    try {
        return aligner_from_file(path, preset, [](const std::string& p, tessiq::Preset pr) {
            return tessiq::api::Aligner::from_fasta(p, pr);
        });
    } catch (const tessiq::Error& e) {
        // Only I/O errors are translated; every other kind is rethrown unchanged.
        if (e.kind() != tessiq::ErrorKind::Io) throw;
        const int err = errno_of(e.what());
        nb::object name = nb::str(as_path(path, "path", /*require_utf8=*/true).c_str());
        nb::object no = err ? nb::object(nb::int_(err)) : nb::none();
        // A (errno, text, filename) argument tuple makes Python choose the OSError subclass by
        // errno, e.g. FileNotFoundError for ENOENT. When errno is None it stays a plain OSError.
        PyErr_SetObject(PyExc_OSError, nb::make_tuple(no, nb::str(e.what()), name).ptr());
        throw nb::python_error();
    }
}

}  // namespace

void add_aligner_class(Group& group) {
    // The class is defined inside a callback registered with the group under "Aligner".
    group.add("Aligner", [](nb::module_& m) {
        nb::class_<PyAligner>(m, "Aligner", CLASS_DOC.c_str())
            .def(
                "__init__",
                [](PyAligner* self, nb::handle index, nb::handle preset, nb::handle do_cigar, nb::handle do_cs,
                   nb::handle do_md) {
                    // If aligner_new throws, self is never constructed. Otherwise the unique_ptr
                    // frees the heap shell after its core has been moved into nanobind's storage.
                    std::unique_ptr<PyAligner> made(aligner_new(index, preset, do_cigar, do_cs, do_md));
                    new (self) PyAligner(std::move(made->core));
                },
                nb::arg("index"), nb::arg("preset").none() = nb::none(), nb::arg("do_cigar") = nb::bool_(true),
                nb::arg("do_cs") = nb::bool_(true), nb::arg("do_md") = nb::bool_(true),
                nb::sig("def __init__(self, index: Index, preset: Preset | None = None, do_cigar: bool = True, "
                        "do_cs: bool = True, do_md: bool = True) -> None"),
                "Create a new aligner instance using an already built index.")
            .def_static(
                "from_fasta",
                &aligner_from_fasta,
                nb::arg("path"), nb::arg("preset").none() = nb::none(),
                nb::sig("def from_fasta(path: str | os.PathLike[str], preset: Preset | None = None) -> Aligner"),
                nb::rv_policy::take_ownership, FROM_FASTA_DOC)
            .def_static(
                "from_index",
                [](nb::handle path, nb::handle preset, nb::handle mmap) {
                    tessiq::LoadOptions load;
                    // Converted before loading; the lambda below captures load by reference, which
                    // is valid because aligner_from_file runs within this call.
                    load.map = as_bool(mmap, "mmap");
                    return aligner_from_file(path, preset, [&](const std::string& p, tessiq::Preset pr) {
                        return tessiq::api::Aligner::from_index(p, pr, load);
                    });
                },
                nb::arg("path"), nb::arg("preset").none() = nb::none(), nb::kw_only(),
                nb::arg("mmap") = nb::bool_(true),
                nb::sig("def from_index(path: str | os.PathLike[str], preset: Preset | None = None, *, "
                        "mmap: bool = True) -> Aligner"),
                nb::rv_policy::take_ownership, FROM_INDEX_DOC)
            .def("map", &aligner_map, nb::arg("query_name"), nb::arg("query_seq"),
                 nb::sig("def map(self, query_name: bytes, query_seq: bytes) -> MappingIterator"), MAP_DOC)
            .def("map_batch", &aligner_map_batch, nb::arg("queries"), nb::kw_only(),
                 nb::arg("learn_junctions") = nb::bool_(false),
                 nb::sig("def map_batch(self, queries: list[tuple[bytes, bytes]], *, "
                         "learn_junctions: bool = False) -> list[MappingIterator]"),
                 MAP_BATCH_DOC)
            .def("map_pair", &aligner_map_pair, nb::arg("query_name"), nb::arg("query_seq1"), nb::arg("query_seq2"),
                 nb::sig("def map_pair(self, query_name: bytes, query_seq1: bytes, query_seq2: bytes) -> "
                         "tuple[MappingIterator, MappingIterator]"),
                 MAP_PAIR_DOC)
            .def("map_pairs", &aligner_map_pairs, nb::arg("pairs"),
                 nb::sig("def map_pairs(self, pairs: list[tuple[bytes, bytes, bytes]]) -> "
                         "list[tuple[MappingIterator, MappingIterator]]"),
                 MAP_PAIRS_DOC)
            .def("map_pairs_table", &aligner_map_pairs_table, nb::arg("pairs"),
                 nb::sig("def map_pairs_table(self, pairs: list[tuple[bytes, bytes, bytes]]) -> "
                         "tessiqpy.table.MappingTable"),
                 MAP_PAIRS_TABLE_DOC)
            .def("map_table", &aligner_map_table, nb::arg("queries"),
                 nb::sig("def map_table(self, queries: list[tuple[bytes, bytes]]) -> tessiqpy.table.MappingTable"),
                 MAP_TABLE_DOC)
            .def(
                "load_junctions_bed",
                [](PyAligner& self, nb::handle path) {
                    // The loader lambda runs inside load_junctions, under the exclusive hold.
                    load_junctions(self, path, "Invalid path for BED file",
                                   [&](const std::string& p) { self.core.load_junctions_bed(p); });
                },
                nb::arg("path"), nb::sig("def load_junctions_bed(self, path: str | os.PathLike[str]) -> None"),
                BED_DOC)
            .def(
                "load_junctions_spsc",
                [](PyAligner& self, nb::handle path, nb::handle scale) {
                    // None leaves the optional empty, so the core chooses the scale.
                    std::optional<float> s;
                    if (!scale.is_none()) {
                        // Accepts floats and any object with __float__. -1.0 means failure only
                        // when an error is also set, so a real -1.0 passes.
                        const double v = PyFloat_AsDouble(scale.ptr());
                        if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
                        // Narrowed to float; precision beyond float's is dropped.
                        s = static_cast<float>(v);
                    }
                    load_junctions(self, path, "Invalid path for SPSC file",
                                   [&](const std::string& p) { self.core.load_junctions_spsc(p, s); });
                },
                nb::arg("path"), nb::arg("scale").none() = nb::none(),
                nb::sig("def load_junctions_spsc(self, path: str | os.PathLike[str], "
                        "scale: float | None = None) -> None"),
                SPSC_DOC)
            .def("seq", &aligner_seq, nb::arg("name"), nb::arg("start").none() = nb::none(),
                 nb::arg("end").none() = nb::none(),
                 nb::sig("def seq(self, name: str, start: int | None = None, end: int | None = None) -> str"),
                 SEQ_DOC)
            .def_prop_ro(
                "seq_names",
                [](const PyAligner& self) {
                    SharedHold hold(self.guard);
                    nb::list out;
                    // Names follow the order of index.seqs and are made as str from the raw name
                    // bytes.
                    for (const auto& t : self.core.index.seqs) out.append(nb::str(t.name.data(), t.name.size()));
                    return out;
                },
                nb::sig("def seq_names(self) -> list[str]"), "Returns the sequence names in the index.")
            .def_prop_rw(
                "options",
                [](const PyAligner& self) {
                    SharedHold hold(self.guard);
                    // Returns a new MapOptions object, so changes made to it do not reach the
                    // aligner until it is assigned back.
                    return make_map_options(self.core.options);
                },
                [](PyAligner& self, nb::handle value) {
                    // None is refused explicitly before the type test, with the same TypeError.
                    if (value.is_none() || !is_map_options(value))
                        raise(PyExc_TypeError, std::string("options: expected MapOptions, got ") +
                                                   Py_TYPE(value.ptr())->tp_name);
                    // Converted before the exclusive hold is taken, so Python-side reads happen
                    // outside it.
                    tessiq::MapOptions incoming = read_map_options(value);
                    ExclusiveHold hold(self.guard);
                    // The mode word has no Python field: keep the one the
                    // preset set, or a round trip would switch its modes off.
                    incoming.flags = self.core.options.flags;
                    // validate returns a message on failure; the assignment below then never runs,
                    // so the old options stay.
                    if (std::optional<std::string> err = tessiq::validate(incoming))
                        raise(PyExc_ValueError, "Invalid mapping options: " + *err);
                    self.core.options = incoming;
                },
                nb::sig("def options(self) -> MapOptions"), options_doc().c_str());
    });
}

}  // namespace tessiqpy
