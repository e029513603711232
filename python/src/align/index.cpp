// The Python Index class: build, load, save, base read-back and parameters.
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "align/index.h"
#include "align/py_align.h"
#include "align/py_index.h"
#include "frame.h"

namespace tessiqpy {

namespace {

// Indexed by a base code from get_region_nt4. Codes 0 to 3 give A, C, G and T, and every code from
// 4 up is clamped to index 4, which is N, so the terminating null at index 5 is never read.
// Example: code 2 gives 'G' and code 9 gives 'N'.
constexpr char BASE_CHARS[] = "ACGTN";

// No text signature: instances come only from build and load.
const std::string CLASS_DOC = std::string(
    "The Index object represents a genomic sequence index.\n\n"
    "It holds the internal index used for alignment: the target names and\n"
    "lengths, their bases packed at four bits each, and the minimizer seed\n"
    "table. It can be constructed from a collection of sequences or loaded\n"
    "from a previously saved file (the library's mapped or stream format, or\n"
    "a foreign index file starting with the bytes MMI\\x02).\n\n"
    "Example:\n"
    "    >>> from tessiqpy import Index\n"
    "    >>> index = Index.build([(b\"target1\", b\"ATGCATGCAAGGTTCCATGCAGGTAC\")])\n"
    "    >>> index.seq_names\n"
    "    ['target1']\n"
    "    >>> import os, tempfile\n"
    "    >>> path = os.path.join(tempfile.mkdtemp(), \"my_index.tmi\")\n"
    "    >>> index.save(path)\n"
    "    >>> Index.load(path).seq(\"target1\", 0, 4)\n"
    "    'ATGC'");

constexpr const char* BUILD_DOC =
    "Build an index from target sequences.\n\n"
    "The work runs on the shared worker pool with the interpreter lock\n"
    "released.\n\n"
    "Args:\n"
    "    seqs (list[tuple[bytes, bytes]]): (name, sequence) pairs; target ids\n"
    "        follow list order. Names that are not UTF-8 are decoded with\n"
    "        replacement characters.\n"
    "    w (int): Window size. Defaults to 10.\n"
    "    k (int): K-mer size. Defaults to 15.\n"
    "    is_hpc (bool): Homopolymer compressed. Defaults to False.\n"
    "    max_occ (int): Maximum occurrences. Defaults to 50000. Minimizers that\n"
    "        occur more often are left out of the index.\n\n"
    "Returns:\n"
    "    Index: the new index.\n\n"
    "Raises:\n"
    "    ValueError: a sequence of 2^31 bases or more.\n"
    "    FatalError: w outside 1..255 or k outside 1..28.\n\n"
    "Example:\n"
    "    >>> from tessiqpy import Index\n"
    "    >>> Index.build([(b\"t\", b\"ACGTTGCAAC\")], w=5, k=5).kmer_size\n"
    "    5";

constexpr const char* LOAD_DOC =
    "Load an index from file.\n\n"
    "A file of the mapped format (`save_mapped`) is read in place: opening\n"
    "reads its header and small tables, the seed table and bases are read\n"
    "as mapping touches them, and every process mapping the file shares one\n"
    "copy in the page cache. Other formats are copied into private memory.\n\n"
    "Args:\n"
    "    path (str | os.PathLike): the index file, in one of the library's\n"
    "        formats or a foreign index file.\n"
    "    mmap (bool): map a mapped-format file in place (True, the default)\n"
    "        or copy it into private memory (False; also done on network file\n"
    "        systems).\n"
    "    verify (bool): check every array of a mapped-format file against its\n"
    "        checksum now (as `verify` does) instead of only the header and\n"
    "        small tables. Defaults to False.\n\n"
    "Returns:\n"
    "    Index: the loaded index.\n\n"
    "Raises:\n"
    "    OSError: the file cannot be read, is empty, truncated or corrupt.\n"
    "    ValueError: the path is not valid UTF-8.";

constexpr const char* SAVE_MAPPED_DOC =
    "Save the index in the mapped format, which `load` and\n"
    "`Aligner.from_index` read in place.\n\n"
    "The arrays are written as mapping reads them, each aligned and with\n"
    "its size and a checksum. `save` writes the stream format instead.\n\n"
    "Args:\n"
    "    path (str | os.PathLike): the file to create or overwrite.\n\n"
    "Raises:\n"
    "    OSError: the file cannot be created or written.\n"
    "    ValueError: the path is not valid UTF-8, or the targets hold 2^40\n"
    "        bases or more.";

constexpr const char* VERIFY_DOC =
    "Check the whole index file against its checksums.\n\n"
    "For an index loaded from the mapped format: every array is read and\n"
    "compared with its checksum, and the seed table's ranges, the\n"
    "occurrences and the bases are checked. Other indexes were checked in\n"
    "full when loaded, and pass.\n\n"
    "Raises:\n"
    "    OSError: the file is corrupt.";

constexpr const char* SAVE_DOC =
    "Save the index to a file.\n\n"
    "Args:\n"
    "    path (str | os.PathLike): the file to create or overwrite.\n\n"
    "Raises:\n"
    "    OSError: the file cannot be created or written.\n"
    "    ValueError: the path is not valid UTF-8.";

constexpr const char* SEQ_DOC =
    "Returns the sequence for a given target name.\n\n"
    "Args:\n"
    "    name (str): the target name; the first target with it is read.\n"
    "    start (int | None): 0-based start. Defaults to 0.\n"
    "    end (int | None): 0-based end, exclusive. Defaults to the end of the\n"
    "        sequence; larger values are clamped to it.\n\n"
    "Returns:\n"
    "    str: the bases in upper case, with N for every base other than\n"
    "    A, C, G and T; empty when start >= end.\n\n"
    "Raises:\n"
    "    ValueError: the name is not found, or the sequences were stripped.";

constexpr const char* STRIP_DOC =
    "Strip sequences from the index to save memory.\n\n"
    "Useful when only mapping without base-level alignment is needed: names,\n"
    "lengths and the seed table stay, `seq` no longer works.";

// Every argument is converted while the interpreter lock is held, so a bad type or value raises
// before any work is done. Only tessiq::Index::build runs with the lock released. The returned
// object is owned by Python through the take_ownership policy given at registration.
PyIndex* index_build(nb::handle seqs, nb::handle w, nb::handle k, nb::handle is_hpc,
                     nb::handle max_occ) {
    PairList list = as_pair_list(seqs, "seqs");
    // These values are converted here but not range-checked here. Any limit on w, k or max_occ is
    // whatever tessiq::Index::build applies.
    const uint64_t wv = as_u64(w, "w"), kv = as_u64(k, "k"), mo = as_u64(max_occ, "max_occ");
    const bool hpc = as_bool(is_hpc, "is_hpc");
    // There is one input per pair, in list order, so a sequence's target id is its position in
    // seqs: the first pair becomes target 0.
    std::vector<tessiq::TargetInput> inputs(list.items.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        inputs[i].name = decode_name(list.items[i].first);
        // Borrowed: `list` keeps the bytes objects alive during the build.
        inputs[i].borrowed = list.items[i].second;
    }
    // Declared outside the block so the result survives the scope that takes the lock back. If
    // build throws, the exception leaves only after the lock is reacquired, and *built is never
    // read.
    std::optional<tessiq::Index> built;
    {
        // From here to the closing brace no Python object may be touched. The borrowed sequence
        // bytes are only read, and list still holds references to them.
        nb::gil_scoped_release release;
        built = tessiq::Index::build(std::move(inputs), wv, kv, hpc, mo);
    }
    // Moves the built core into a heap object that Python then owns.
    return new PyIndex(std::move(*built));
}

// Works like index_build: path and flags are converted under the lock, the file is read with the
// lock released, and Python takes ownership of the result.
PyIndex* index_load(nb::handle path, nb::handle mmap, nb::handle verify) {
    // The path must be valid UTF-8 here, unlike the FastxReader path, which is converted with
    // require_utf8 false.
    const std::string p = as_path(path, "path", /*require_utf8=*/true);
    // mmap and verify are stored as given. Whether the file is actually mapped or fully checked is
    // decided by tessiq::Index::load from these options.
    tessiq::LoadOptions opts;
    opts.map = as_bool(mmap, "mmap");
    opts.verify = as_bool(verify, "verify");
    std::optional<tessiq::Index> loaded;
    {
        nb::gil_scoped_release release;
        loaded = tessiq::Index::load(p, opts);
    }
    return new PyIndex(std::move(*loaded));
}

void index_save(const PyIndex& self, nb::handle path) {
    const std::string p = as_path(path, "path", /*require_utf8=*/true);
    // The shared hold is taken before the interpreter lock is released. By destructor order it is
    // dropped only after the lock is taken back. strip_sequences takes this same guard
    // exclusively.
    SharedHold hold(self.guard);
    nb::gil_scoped_release release;
    self.core.save(p);
}

// Same order as index_save: shared hold, then release of the interpreter lock, then the write.
void index_save_mapped(const PyIndex& self, nb::handle path) {
    const std::string p = as_path(path, "path", /*require_utf8=*/true);
    SharedHold hold(self.guard);
    nb::gil_scoped_release release;
    self.core.save_mapped(p);
}

// Runs the full check without the interpreter lock and under the shared hold, so other Python
// threads keep running during a long read of the file.
void index_verify(const PyIndex& self) {
    SharedHold hold(self.guard);
    nb::gil_scoped_release release;
    self.core.verify();
}

// Runs entirely with the interpreter lock held. s is min(start, len), and an end that is above len
// or missing becomes len. Example: len 26, start 30, end None gives s 26 and e 26, so an empty
// string. Start 4, end 100 gives bases 4 to 25.
nb::str index_seq(const PyIndex& self, nb::handle name, nb::handle start, nb::handle end) {
    SharedHold hold(self.guard);
    const std::string n = as_str(name, "name");
    // None marks an absent bound. A given bound goes through as_u64, so its conversion errors come
    // before the name lookup.
    const bool has_start = !start.is_none(), has_end = !end.is_none();
    const uint64_t sv = has_start ? as_u64(start, "start") : 0;
    const uint64_t ev = has_end ? as_u64(end, "end") : 0;
    const std::optional<uint32_t> rid = self.core.find_target(n);
    if (!rid) raise(PyExc_ValueError, "Sequence not found: " + n);
    const uint64_t len = self.core.seqs[*rid].len;
    const uint64_t s = has_start ? std::min(sv, len) : 0;
    const uint64_t e = (has_end && ev <= len) ? ev : len;
    // Checked after the lookup, so an unknown name reports "not found" even on a stripped index.
    // The length above is read before this check.
    if (!self.core.has_sequences())
        raise(PyExc_ValueError, "Sequences were stripped from the index: cannot read bases of '" +
                                    n + "'");
    // Returns before get_region_nt4, so that call only ever gets a non-empty range. This also
    // covers a start at or past the end given by the caller.
    if (s >= e) return nb::str("");
    // The codes are overwritten in place with their letters, so the same buffer becomes the text
    // of the result.
    std::vector<uint8_t> codes = self.core.get_region_nt4(*rid, s, e);
    for (uint8_t& c : codes) c = static_cast<uint8_t>(BASE_CHARS[c < 4 ? c : 4]);
    // Every byte is an ASCII letter from BASE_CHARS, so the buffer is valid UTF-8 for nb::str.
    return nb::str(reinterpret_cast<const char*>(codes.data()), codes.size());
}

}  // namespace

void add_index_class(Group& group) {
    group.add("Index", [](nb::module_& m) {
        // CLASS_DOC is a namespace-scope string, so the pointer from c_str stays valid for the
        // life of the process.
        nb::class_<PyIndex>(m, "Index", CLASS_DOC.c_str())
            .def_static("build", &index_build, nb::arg("seqs"), nb::arg("w") = nb::int_(10),
                        nb::arg("k") = nb::int_(15), nb::arg("is_hpc") = nb::bool_(false),
                        nb::arg("max_occ") = nb::int_(50000),
                        nb::sig("def build(seqs: list[tuple[bytes, bytes]], w: int = 10, k: int = 15, "
                                "is_hpc: bool = False, max_occ: int = 50000) -> Index"),
                        nb::rv_policy::take_ownership, BUILD_DOC)
            .def_static("load", &index_load, nb::arg("path"), nb::kw_only(), nb::arg("mmap") = nb::bool_(true),
                        nb::arg("verify") = nb::bool_(false),
                        nb::sig("def load(path: str | os.PathLike[str], *, mmap: bool = True, "
                                "verify: bool = False) -> Index"),
                        nb::rv_policy::take_ownership, LOAD_DOC)
            .def("save", &index_save, nb::arg("path"),
                 nb::sig("def save(self, path: str | os.PathLike[str]) -> None"), SAVE_DOC)
            .def("save_mapped", &index_save_mapped, nb::arg("path"),
                 nb::sig("def save_mapped(self, path: str | os.PathLike[str]) -> None"), SAVE_MAPPED_DOC)
            .def("verify", &index_verify, nb::sig("def verify(self) -> None"), VERIFY_DOC)
            .def("seq", &index_seq, nb::arg("name"), nb::arg("start").none() = nb::none(),
                 nb::arg("end").none() = nb::none(),
                 nb::sig("def seq(self, name: str, start: int | None = None, "
                         "end: int | None = None) -> str"),
                 SEQ_DOC)
            .def(
                "strip_sequences",
                [](PyIndex& self) {
                    // This is the exclusive side of the guard that seq, save, save_mapped, verify
                    // and the properties take shared.
                    ExclusiveHold hold(self.guard);
                    self.core.strip_sequences();
                },
                nb::sig("def strip_sequences(self) -> None"), STRIP_DOC)
            .def_prop_ro(
                "seq_names",
                [](const PyIndex& self) {
                    SharedHold hold(self.guard);
                    // Names are copied into new Python strings using their explicit size, in
                    // target-id order. The list is built anew on each access.
                    nb::list out;
                    for (const auto& t : self.core.seqs)
                        out.append(nb::str(t.name.data(), t.name.size()));
                    return out;
                },
                nb::sig("def seq_names(self) -> list[str]"),
                "Returns the sequence names in the index, in target-id order.")
            .def_prop_ro(
                "kmer_size",
                [](const PyIndex& self) {
                    // The parameters are read under the shared hold, like every other accessor of
                    // the index.
                    SharedHold hold(self.guard);
                    return self.core.kmer_size;
                },
                nb::sig("def kmer_size(self) -> int"), "The k-mer size of the index's minimizers.")
            .def_prop_ro(
                "window_size",
                [](const PyIndex& self) {
                    SharedHold hold(self.guard);
                    return self.core.window_size;
                },
                nb::sig("def window_size(self) -> int"),
                "The window size of the index's minimizers.")
            .def_prop_ro(
                "homopolymer_compressed",
                [](const PyIndex& self) {
                    SharedHold hold(self.guard);
                    return self.core.homopolymer_compressed;
                },
                nb::sig("def homopolymer_compressed(self) -> bool"),
                "Whether targets were sketched with homopolymer compression.");
    });
}

}  // namespace tessiqpy
