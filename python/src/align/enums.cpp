// The enumerations CigarOp, Strand and Preset, and CigarElement. Members
// are plain objects held as class attributes (one per value); they compare
// equal to their own members and to integers, and are not hashable.
#include <nanobind/stl/string.h>

#include <array>
#include <string>

#include "align/py_align.h"

namespace tessiqpy {

namespace {

// A member's value doubles as its slot in the member tables, so each array lists values 0 to N-1
// in order.
struct Member {
    const char* name;
    uint8_t value;
};

constexpr std::array<Member, 10> CIGAR_OPS = {{{"M", 0}, {"I", 1}, {"D", 2}, {"N", 3}, {"S", 4}, {"H", 5},
                                               {"P", 6}, {"EQ", 7}, {"X", 8}, {"B", 9}}};
constexpr std::array<Member, 2> STRANDS = {{{"Forward", 0}, {"Reverse", 1}}};
// The first eight are the classic set; the spliced variants for short and
// for accurate long RNA reads follow, then the facade's remaining presets
// (accurate nanopore reads, Illumina Complete Long Reads, cDNA, read
// overlaps), so that every preset is reachable from Python.
constexpr std::array<Member, 16> PRESETS = {{{"MapOnt", 0},   {"MapHifi", 1},  {"Sr", 2},       {"Splice", 3},
                                             {"Asm5", 4},     {"Asm10", 5},    {"Asm20", 6},    {"MapPb", 7},
                                             {"SpliceSr", 8}, {"SpliceHq", 9}, {"LrHq", 10},    {"LrHqae", 11},
                                             {"MapIclr", 12}, {"Cdna", 13},    {"AvaOnt", 14},  {"AvaPb", 15}}};

// Member objects by value, filled at registration (kept for the process).
std::array<PyObject*, 10> cigar_members{};
// Each slot holds an extra reference taken at registration, so the member outlives any change to
// the class attribute. A slot is null until its enumeration is registered.
std::array<PyObject*, 2> strand_members{};
std::array<PyObject*, 16> preset_members{};

template <typename E, size_t N>
void add_enum(Group& group, const char* name, const char* doc, const std::array<Member, N>& members,
              PyObject** table) {
    // The registration callback captures the enumeration's name, doc, member list and table.
    group.add(name, [&](nb::module_& m) {
        nb::class_<E> cls(m, name, doc);
        const std::string prefix = std::string(name) + ".";
        // A linear search by value; a value with no member prints as a number, e.g. "Strand.7".
        auto text = [prefix, &members](const E& e) {
            for (const Member& mb : members)
                if (mb.value == e.value) return prefix + mb.name;
            return prefix + std::to_string(e.value);
        };
        cls.def("__int__", [](const E& e) { return e.value; });
        cls.def("__repr__", text);
        cls.def("__str__", text);
        // Equal to a member of the same enumeration with the same value, or to
        // anything that converts to that integer; everything else is left to
        // Python (NotImplemented).
        auto equal = [](nb::handle self, nb::handle other) -> int {
            const uint8_t v = nb::cast<const E&>(self).value;
            if (nb::isinstance<E>(other)) return nb::cast<const E&>(other).value == v;
            // Accepts ints and objects with __index__; a float such as 1.0 fails here, so the
            // comparison is handed back to Python.
            PyObject* idx = PyNumber_Index(other.ptr());
            if (!idx) {
                PyErr_Clear();
                return -1;
            }
            int overflow = 0;
            const long long o = PyLong_AsLongLongAndOverflow(idx, &overflow);
            Py_DECREF(idx);
            // An integer too large for long long sets overflow and compares unequal, e.g.
            // Strand.Reverse == 2**70 is False.
            return !overflow && o == static_cast<long long>(v);
        };
        cls.def("__eq__", [equal](nb::handle self, nb::handle other) -> nb::object {
            const int r = equal(self, other);
            if (r < 0) return nb::borrow(Py_NotImplemented);
            return nb::bool_(r == 1);
        });
        cls.def("__ne__", [equal](nb::handle self, nb::handle other) -> nb::object {
            const int r = equal(self, other);
            if (r < 0) return nb::borrow(Py_NotImplemented);
            return nb::bool_(r == 0);
        });
        // Setting __hash__ to None makes instances unhashable, so they cannot be dict keys or set
        // members.
        cls.attr("__hash__") = nb::none();
        for (const Member& mb : members) {
            nb::object obj = nb::cast(E{mb.value});
            // A null table skips the bookkeeping. Otherwise the slot is indexed by value, so every
            // value must be below the table's size.
            if (table) table[mb.value] = obj.inc_ref().ptr();
            cls.attr(mb.name) = obj;
        }
    });
}

}  // namespace

// Any nonzero value gives Reverse, e.g. 2 gives Strand.Reverse. The handle is borrowed from the
// table's own reference.
nb::handle strand_member(uint8_t value) { return strand_members[value ? 1 : 0]; }

// Values of 10 or more fall back to M, e.g. 12 gives CigarOp.M.
nb::handle cigar_op_member(uint8_t value) { return cigar_members[value < 10 ? value : 0]; }

namespace {
// The facade's preset of each Python member value.
constexpr tessiq::Preset TO_FACADE[] = {
    tessiq::Preset::MapOnt, tessiq::Preset::MapHifi, tessiq::Preset::Sr,       tessiq::Preset::Splice,
    tessiq::Preset::Asm5,   tessiq::Preset::Asm10,   tessiq::Preset::Asm20,    tessiq::Preset::MapPb,
    tessiq::Preset::SpliceSr, tessiq::Preset::SpliceHq, tessiq::Preset::LrHq,   tessiq::Preset::LrHqae,
    tessiq::Preset::MapIclr,  tessiq::Preset::Cdna,     tessiq::Preset::AvaOnt, tessiq::Preset::AvaPb};
// Checks only the count. The order must match PRESETS' values by hand.
static_assert(std::size(TO_FACADE) == PRESETS.size());
}  // namespace

// None gives MapOnt. Any other argument must be a Preset, and a value beyond the table maps to its
// first entry.
tessiq::Preset preset_from(nb::handle obj) {
    if (obj.is_none()) return tessiq::Preset::MapOnt;
    if (!nb::isinstance<PyPreset>(obj))
        raise(PyExc_TypeError, std::string("argument 'preset': expected Preset, got ") + Py_TYPE(obj.ptr())->tp_name);
    const uint8_t v = nb::cast<const PyPreset&>(obj).value;
    return TO_FACADE[v < std::size(TO_FACADE) ? v : 0];
}

// The inverse lookup, by linear search; a preset with no entry returns the MapOnt member.
nb::handle preset_member(tessiq::Preset preset) {
    for (size_t v = 0; v < std::size(TO_FACADE); ++v)
        if (TO_FACADE[v] == preset) return preset_members[v];
    return preset_members[0];
}

// Each call fills its member table, which strand_member, cigar_op_member and preset_member read
// later.
void add_enum_classes(Group& group) {
    add_enum<PyPreset>(group, "Preset",
                       "The mapping presets available in `tessiqpy`.\n\n"
                       "Presets configure the aligner for different sequencing technologies and\n"
                       "use cases, tuning the seeding, chaining and alignment heuristics and the\n"
                       "scoring.\n\n"
                       "Attributes:\n"
                       "    MapOnt: noisy long reads (Oxford Nanopore).\n"
                       "    MapHifi: accurate long reads (PacBio HiFi/CCS).\n"
                       "    Sr: short reads.\n"
                       "    Splice: spliced long reads (cDNA, direct RNA).\n"
                       "    Asm5, Asm10, Asm20: assemblies at about 0.1 %, 1 % and 5 % divergence.\n"
                       "    MapPb: noisy PacBio (CLR) reads.\n"
                       "    SpliceSr: spliced short reads (RNA-seq).\n"
                       "    SpliceHq: spliced accurate long reads.\n"
                       "    LrHq: accurate nanopore reads (about 1 % error or less).\n"
                       "    LrHqae: the same, tuned for assembly evaluation.\n"
                       "    MapIclr: Illumina Complete Long Reads.\n"
                       "    Cdna: spliced cDNA reads.\n"
                       "    AvaOnt, AvaPb: read overlaps (all against all), nanopore and PacBio.\n\n"
                       "Example:\n"
                       "    >>> from tessiqpy import Aligner, Index, Preset\n"
                       "    >>> index = Index.build([(b\"t\", b\"ACGTTGCAACGGATCCAGTTACGA\" * 10)])\n"
                       "    >>> aligner = Aligner(index, preset=Preset.MapOnt)",
                       PRESETS, preset_members.data());
    add_enum<PyStrand>(group, "Strand",
                       "Strand orientation of an alignment.\n\n"
                       "Tells whether the query mapped to the forward or the reverse strand of\n"
                       "the target.\n\n"
                       "Attributes:\n"
                       "    Forward: the forward strand.\n"
                       "    Reverse: the reverse complement strand.",
                       STRANDS, strand_members.data());
    add_enum<PyCigarOp>(group, "CigarOp",
                        "BAM CIGAR operation encodings as a Python Enum.\n\n"
                        "The values correspond to the official BAM specification: M 0, I 1, D 2,\n"
                        "N 3, S 4, H 5, P 6, EQ (=) 7, X 8, B 9.",
                        CIGAR_OPS, cigar_members.data());
}

void add_cigar_element_class(Group& group) {
    group.add("CigarElement", [](nb::module_& m) {
        nb::class_<PyCigarElement>(m, "CigarElement",
                                   "Structured CIGAR operation element (length and operation type).\n\n"
                                   "Attributes:\n"
                                   "    len (int): operation length.\n"
                                   "    op (CigarOp): operation type enum.")
            .def_prop_ro("len", [](const PyCigarElement& e) { return e.len; }, nb::sig("def len(self) -> int"),
                         "Operation length.")
            .def_prop_ro(
                "op", [](const PyCigarElement& e) { return nb::borrow(cigar_op_member(e.op)); },
                nb::sig("def op(self) -> CigarOp"), "Operation type.")
            .def("__repr__", [](const PyCigarElement& e) {
                // Uses the member's repr, e.g. len 5 and op 1 give "<CigarElement: 5 CigarOp.I>".
                return "<CigarElement: " + std::to_string(e.len) + " " +
                       nb::cast<std::string>(nb::repr(cigar_op_member(e.op))) + ">";
            });
    });
}

}  // namespace tessiqpy
