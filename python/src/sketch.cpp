// The sketch group: Minimizer and the three stand-alone sketchers.
#include <new>

#include "align/sketch.h"
#include "align/strobemer.h"
#include "align/syncmer.h"
#include "frame.h"
#include "numpy_out.h"

namespace tessiqpy {

namespace {

// Holds a core sketcher next to a guard. The constructor arguments are forwarded in the order
// given, so each `__init__` below decides that order.
template <typename Core>
struct PySketcher : Guarded {
    template <typename... Args>
    explicit PySketcher(Args... args) : core(args...) {}
    Core core;
};
using PyMinimizerSketcher = PySketcher<tessiq::MinimizerSketcher>;
using PySyncmerSketcher = PySketcher<tessiq::SyncmerSketcher>;
using PyRandstrobeSketcher = PySketcher<tessiq::RandstrobeSketcher>;

// Sketches the bytes in place (the interpreter lock stays held: the result
// is built as Python objects anyway) and converts every record.
template <typename Core>
nb::list sketch_to_list(const PySketcher<Core>& self, nb::handle seq) {
    // The shared hold is taken before the bytes are read, and it covers the sketching and the
    // whole list build.
    SharedHold hold(self.guard);
    // The view points into the caller's bytes object and stays valid for as long as `seq` is alive
    // during this call.
    const std::string_view bytes = as_bytes(seq, "seq");
    std::vector<tessiq::Minimizer> records;
    self.core.sketch(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0, records);
    // One list of new instances, filled directly: this loop dominates the
    // call for long sequences.
    nb::handle type = nb::type<tessiq::Minimizer>();
    // The list is created at its final size and then filled slot by slot. Stealing the new
    // reference means the list is freed if a later step throws.
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(records.size()));
    if (!list) throw nb::python_error();
    nb::list out = nb::steal<nb::list>(list);
    for (size_t i = 0; i < records.size(); ++i) {
        // `inst_alloc` gives an instance that is not yet constructed. The record is copied into
        // its storage, and only then is it marked ready for use.
        nb::object item = nb::inst_alloc(type);
        *nb::inst_ptr<tessiq::Minimizer>(item) = records[i];
        nb::inst_mark_ready(item);
        // `PyList_SET_ITEM` takes over the reference, so `release` keeps the item from being
        // decremented when `item` goes out of scope.
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), item.release().ptr());
    }
    return out;
}

// The sketch as NumPy arrays: no Python object per record. The records'
// storage becomes the (n, 2) array of words as it is; decoding makes one
// pass into four columns. The interpreter lock is released while sketching
// (the bytes object is immutable and held by the caller).
template <typename Core>
nb::object sketch_to_array(const PySketcher<Core>& self, nb::handle seq, nb::handle decoded) {
    // Both arguments are converted before the hold is taken and before the interpreter lock is
    // released, because the conversion needs the lock.
    const std::string_view bytes = as_bytes(seq, "seq");
    const bool decode = as_bool(decoded, "decoded");
    SharedHold hold(self.guard);
    std::vector<tessiq::Minimizer> records;
    std::vector<uint64_t> hash;
    std::vector<uint8_t> span, strand;
    std::vector<uint32_t> position;
    {
        // Inside this block only C++ locals and the byte view are touched, so no Python object is
        // used without the lock.
        nb::gil_scoped_release release;
        self.core.sketch(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0, records);
        if (decode) {
            const size_t n = records.size();
            hash.resize(n), span.resize(n), strand.resize(n), position.resize(n);
            for (size_t i = 0; i < n; ++i) {
                const tessiq::Minimizer& r = records[i];
                // Worked example: with x = 0x12340F, hash = 0x1234 and span = 15. With y = 21
                // (binary 10101), position = 10 and strand = 1. The position keeps only the low 32
                // bits of y >> 1.
                hash[i] = r.x >> 8;
                span[i] = static_cast<uint8_t>(r.x);
                position[i] = static_cast<uint32_t>(r.y >> 1);
                strand[i] = static_cast<uint8_t>(r.y & 1);
            }
            // Swapping with an empty vector frees the records' storage now, rather than keeping it
            // alive alongside the four columns.
            std::vector<tessiq::Minimizer>().swap(records);
        }
    }
    if (!decode) {
        // The (n, 2) view relies on each record being exactly two 64-bit words, read row by row as
        // (x, y).
        static_assert(sizeof(tessiq::Minimizer) == 2 * sizeof(uint64_t));
        // The count is taken before the move on the next line empties `records`.
        const size_t n = records.size();
        auto* heap = new std::vector<tessiq::Minimizer>(std::move(records));
        // An empty sketch has no storage, so one slot is reserved to keep the data pointer
        // non-null, as `numpy_from` does.
        if (heap->capacity() == 0) heap->reserve(1);
        // The capsule owns the moved vector and deletes it once the array no longer needs it.
        nb::capsule owner(heap, [](void* p) noexcept { delete static_cast<std::vector<tessiq::Minimizer>*>(p); });
        return nb::ndarray<nb::numpy, uint64_t>(reinterpret_cast<uint64_t*>(heap->data()), {n, size_t{2}}, owner)
            .cast();
    }
    // Each of the four columns takes over its own vector through `numpy_from`.
    nb::dict out;
    out["hash"] = numpy_from(std::move(hash));
    out["span"] = numpy_from(std::move(span));
    out["position"] = numpy_from(std::move(position));
    out["strand"] = numpy_from(std::move(strand));
    return out;
}

constexpr const char* SKETCH_ARRAY_SIG =
    "def sketch_array(self, seq: bytes, decoded: bool = False) -> "
    "numpy.ndarray | dict[str, numpy.ndarray]";

// The `position` argument says what the position field points at for this sketcher, and it is
// spliced into the shared return description.
std::string sketch_array_doc(const char* what, const char* position) {
    return std::string("Extract ") + what +
           " as NumPy arrays, without one Python object per record.\n\n"
           "Args:\n"
           "    seq (bytes): the sequence, as for `sketch`.\n"
           "    decoded (bool): return the fields instead of the raw words.\n\n"
           "Returns:\n"
           "    numpy.ndarray | dict[str, numpy.ndarray]: by default an (n, 2)\n"
           "    uint64 array whose rows are the (x, y) words of `sketch`, in the\n"
           "    same order. With decoded=True a dict of four columns: `hash`\n"
           "    (uint64, x >> 8), `span` (uint8, x & 0xff), `position` (uint32,\n"
           "    y >> 1: " + position + ") and `strand` (uint8, y & 1).";
}

constexpr const char* SKETCH_SIG = "def sketch(self, seq: bytes) -> list[Minimizer]";

std::string sketch_doc(const char* what) {
    return std::string("Extract ") + what +
           " from a byte string sequence.\n\n"
           "Args:\n"
           "    seq (bytes): the sequence; bases other than A, C, G, T (any case)\n"
           "        are ambiguous and never part of a reported k-mer.\n\n"
           "Returns:\n"
           "    list[Minimizer]: one record per sketch element, in emission order.";
}

}  // namespace

// Unlike the options group, this group is registered with failure reporting turned on.
void register_sketch(nb::module_& m) {
    Group group(m, /*report_failures=*/true);

    group.add("Minimizer", [](nb::module_& m) {
        nb::class_<tessiq::Minimizer>(
            m, "Minimizer",
            "Represents a k-mer sketch (minimizer, syncmer, etc.).\n\n"
            "Attributes:\n"
            "    x (int): the 64-bit word holding the k-mer hash (bits 63..8) and\n"
            "        the span (bits 7..0).\n"
            "    y (int): the 64-bit word holding the sequence id (bits 63..32),\n"
            "        the position (bits 31..1) and the strand (bit 0).")
            .def_ro("x", &tessiq::Minimizer::x, "The hash and span word.")
            .def_ro("y", &tessiq::Minimizer::y, "The sequence id, position and strand word.");
    });

    // These strings are static because the capture-less registration lambdas can reach only static
    // objects. Being static also keeps their `c_str()` pointers valid after this function returns.
    static const std::string minimizer_doc = signature_doc(
        "MinimizerSketcher(k, w)",
        "A sketcher that extracts minimizers from sequences.\n\n"
        "Minimizers are the lexicographically smallest k-mers (by hash) in a\n"
        "sliding window of size w.\n\n"
        "Args:\n"
        "    k (int): k-mer size, 1..28.\n"
        "    w (int): window size in k-mers, 1..255.\n\n"
        "Both values are checked when a non-empty sequence is sketched.\n\n"
        "Example:\n"
        "    >>> from tessiqpy.sketch import MinimizerSketcher\n"
        "    >>> sketcher = MinimizerSketcher(k=15, w=10)\n"
        "    >>> sketcher.sketch(b\"ACGT\" * 10)[0].x & 0xff\n"
        "    15");
    static const std::string minimizer_array_doc = sketch_array_doc("minimizers", "the k-mer's last base");
    static const std::string minimizer_sketch_doc = sketch_doc("minimizers");
    group.add("MinimizerSketcher", [](nb::module_& m) {
        nb::class_<PyMinimizerSketcher>(m, "MinimizerSketcher", minimizer_doc.c_str())
            .def(
                "__init__",
                [](PyMinimizerSketcher* self, nb::handle k, nb::handle w) {
                    // Both values are converted before placement new, so a bad argument raises
                    // before `self` is constructed.
                    const uint64_t kv = as_u64(k, "k"), wv = as_u64(w, "w");
                    // The core receives w before k, the reverse of the Python argument order. The
                    // docstring above states that neither value is range-checked until a non-empty
                    // sequence is sketched.
                    new (self) PyMinimizerSketcher(wv, kv, false);
                },
                nb::arg("k"), nb::arg("w"), nb::sig("def __init__(self, k: int, w: int) -> None"))
            .def("sketch_array", &sketch_to_array<tessiq::MinimizerSketcher>, nb::arg("seq"),
                 nb::arg("decoded") = nb::bool_(false), nb::sig(SKETCH_ARRAY_SIG),
                 minimizer_array_doc.c_str())
            .def("sketch", &sketch_to_list<tessiq::MinimizerSketcher>, nb::arg("seq"),
                 nb::sig(SKETCH_SIG), minimizer_sketch_doc.c_str());
    });

    static const std::string syncmer_doc = signature_doc(
        "SyncmerSketcher(k, s)",
        "A sketcher that extracts syncmers from sequences.\n\n"
        "Syncmers are k-mers whose smallest s-mer lies at either end; they give\n"
        "a more evenly spaced sampling than minimizers.\n\n"
        "Args:\n"
        "    k (int): k-mer size, 1..28.\n"
        "    s (int): s-mer size, 1..k-1.\n\n"
        "Raises:\n"
        "    FatalError: k or s out of range.\n\n"
        "Example:\n"
        "    >>> from tessiqpy.sketch import SyncmerSketcher\n"
        "    >>> sketcher = SyncmerSketcher(k=15, s=5)\n"
        "    >>> records = sketcher.sketch(b\"ACGTTGCAACGGATCCAGTTACGA\")");
    static const std::string syncmer_array_doc = sketch_array_doc("syncmers", "the k-mer's first base");
    static const std::string syncmer_sketch_doc = sketch_doc("syncmers");
    group.add("SyncmerSketcher", [](nb::module_& m) {
        nb::class_<PySyncmerSketcher>(m, "SyncmerSketcher", syncmer_doc.c_str())
            .def(
                "__init__",
                [](PySyncmerSketcher* self, nb::handle k, nb::handle s) {
                    const uint64_t kv = as_u64(k, "k"), sv = as_u64(s, "s");
                    // Unlike the minimizer case, the core receives k and s in the Python argument
                    // order.
                    new (self) PySyncmerSketcher(kv, sv);
                },
                nb::arg("k"), nb::arg("s"), nb::sig("def __init__(self, k: int, s: int) -> None"))
            .def("sketch_array", &sketch_to_array<tessiq::SyncmerSketcher>, nb::arg("seq"),
                 nb::arg("decoded") = nb::bool_(false), nb::sig(SKETCH_ARRAY_SIG),
                 syncmer_array_doc.c_str())
            .def("sketch", &sketch_to_list<tessiq::SyncmerSketcher>, nb::arg("seq"),
                 nb::sig(SKETCH_SIG), syncmer_sketch_doc.c_str());
    });

    static const std::string randstrobe_doc = signature_doc(
        "RandstrobeSketcher(k, w_min, w_max)",
        "A sketcher that extracts randstrobes from sequences.\n\n"
        "Randstrobes pair each k-mer with a second k-mer chosen pseudo-randomly\n"
        "from a window downstream; such combinations give more resilient matching.\n\n"
        "Args:\n"
        "    k (int): strobe size, 1..14.\n"
        "    w_min (int): nearest start of the second strobe, at least k.\n"
        "    w_max (int): farthest start of the second strobe, at least w_min.\n\n"
        "Raises:\n"
        "    FatalError: a parameter out of range.\n\n"
        "Example:\n"
        "    >>> from tessiqpy.sketch import RandstrobeSketcher\n"
        "    >>> sketcher = RandstrobeSketcher(k=12, w_min=15, w_max=30)\n"
        "    >>> records = sketcher.sketch(b\"ACGTTGCAACGGATCCAGTTACGA\" * 4)");
    static const std::string randstrobe_array_doc = sketch_array_doc("randstrobes", "the first strobe's first base");
    static const std::string randstrobe_sketch_doc = sketch_doc("randstrobes");
    group.add("RandstrobeSketcher", [](nb::module_& m) {
        nb::class_<PyRandstrobeSketcher>(m, "RandstrobeSketcher", randstrobe_doc.c_str())
            .def(
                "__init__",
                [](PyRandstrobeSketcher* self, nb::handle k, nb::handle w_min, nb::handle w_max) {
                    const uint64_t kv = as_u64(k, "k"), lo = as_u64(w_min, "w_min"),
                                   hi = as_u64(w_max, "w_max");
                    // The core receives k, w_min and w_max in the Python argument order; range
                    // errors surface as the FatalError described in the docstring.
                    new (self) PyRandstrobeSketcher(kv, lo, hi);
                },
                nb::arg("k"), nb::arg("w_min"), nb::arg("w_max"),
                nb::sig("def __init__(self, k: int, w_min: int, w_max: int) -> None"))
            .def("sketch_array", &sketch_to_array<tessiq::RandstrobeSketcher>, nb::arg("seq"),
                 nb::arg("decoded") = nb::bool_(false), nb::sig(SKETCH_ARRAY_SIG),
                 randstrobe_array_doc.c_str())
            .def("sketch", &sketch_to_list<tessiq::RandstrobeSketcher>, nb::arg("seq"),
                 nb::sig(SKETCH_SIG), randstrobe_sketch_doc.c_str());
    });
}

}  // namespace tessiqpy
