// Mapping and MappingIterator: Python views of the facade's result records.
// Values are built when a property is read (the CIGAR text and elements from
// the record's operations); nothing is cached.
#include <nanobind/stl/string.h>

#include <string>

#include "align/format.h"
#include "align/py_align.h"
#include "io/py_io.h"

namespace tessiqpy {

namespace {

using Rec = tessiq::api::Mapping;

nb::bytes bytes_of(const std::string& s) { return nb::bytes(s.data(), s.size()); }

nb::object optional_bytes(const std::optional<std::string>& s) {
    return s ? nb::object(bytes_of(*s)) : nb::none();
}

// A property reading one field of the record under a shared hold.
template <typename F>
auto field(F f) {
    return [f](const PyMapping& self) {
        SharedHold hold(self.guard);
        return f(self.rec);
    };
}

const std::string MAPPING_DOC =
    "Python representation of an alignment `Mapping`.\n\n"
    "Mappings are evaluated lazily: the library's result record is kept as it\n"
    "is, and a Python value is made only when a property is read.\n\n"
    "Attributes:\n"
    "    target_name (bytes): the name of the target sequence.\n"
    "    target_id (int): target sequence numeric index.\n"
    "    target_len (int): target sequence length.\n"
    "    target_start (int): start coordinate on the target (0-based).\n"
    "    target_end (int): end coordinate on the target (exclusive).\n"
    "    query_start (int): start coordinate on the query (0-based, forward strand).\n"
    "    query_end (int): end coordinate on the query (exclusive).\n"
    "    strand (Strand): orientation of the alignment.\n"
    "    score (int): alignment score.\n"
    "    mapq (int): mapping quality (0-255).\n"
    "    is_primary (bool): not a secondary alignment.\n"
    "    is_supplementary (bool): one piece of a query aligned in several parts.\n"
    "    is_spliced (bool): the alignment skips at least one intron.\n"
    "    trans_strand (Strand | None): transcript strand for splice alignments, if known.\n"
    "    matches (int): number of matching bases.\n"
    "    block_len (int): alignment block length.\n"
    "    edit_distance (int): edit distance (NM tag).\n"
    "    divergence (float): sequence divergence (0.0 = identical).\n"
    "    cigar (bytes | None): the CIGAR string, if requested during alignment.\n"
    "    cigar_ops (list[CigarElement] | None): the CIGAR as elements.\n"
    "    cs (bytes | None): the cs tag string, if requested.\n"
    "    md (bytes | None): the MD tag string, if requested.";

const std::string ITERATOR_DOC =
    "A lazy iterator that provides `Mapping` objects.\n\n"
    "Instead of a list it holds the library's result records and makes a\n"
    "Python `Mapping` only when `next()` asks for it; each record is handed\n"
    "out once.";

constexpr const char* TO_SAM_DOC =
    "This mapping as one SAM record (without the line break).\n\n"
    "Args:\n"
    "    query_name (bytes | str): the query's name.\n"
    "    query_seq (bytes | str): the query's bases as mapped (forward strand).\n"
    "    query_qual (bytes | str | None): its qualities, if any.\n\n"
    "The flag comes from this record alone (0x100 when not primary, 0x800 when\n"
    "supplementary); `tessiqpy.io.SamWriter`, which sees all mappings of a\n"
    "query, instead makes the first non-secondary mapping the representative\n"
    "record and adds SA tags.\n\n"
    "Raises:\n"
    "    ValueError: the mapping reaches past the end of query_seq.";

constexpr const char* TO_PAF_DOC =
    "This mapping as one PAF line (without the line break).\n\n"
    "Args:\n"
    "    query_name (bytes | str): the query's name.\n"
    "    query_len (int): the query's length.\n\n"
    "Raises:\n"
    "    ValueError: the mapping reaches past query_len.";

std::string record_repr(const Rec& r) {
    return "<Mapping: target='" + *r.target_name + "' [" + std::to_string(r.target_start) + ":" +
           std::to_string(r.target_end) + "] query=[" + std::to_string(r.query_start) + ":" +
           std::to_string(r.query_end) + "] strand='" + (r.strand ? "-" : "+") +
           "' mapq=" + std::to_string(r.mapq) + " score=" + std::to_string(r.score) + ">";
}

std::string record_str(const Rec& r) {
    return std::to_string(r.query_start) + "\t" + std::to_string(r.query_end) + "\t" + (r.strand ? "-" : "+") +
           "\t" + *r.target_name + "\t" + std::to_string(r.target_len) + "\t" + std::to_string(r.target_start) +
           "\t" + std::to_string(r.target_end) + "\t" + std::to_string(r.score) + (r.is_primary ? "*" : "");
}

}  // namespace

void add_result_classes(Group& group) {
    group.add("Mapping", [](nb::module_& m) {
        nb::class_<PyMapping>(m, "Mapping", MAPPING_DOC.c_str())
            .def_prop_ro("target_name", field([](const Rec& r) { return bytes_of(*r.target_name); }),
                         nb::sig("def target_name(self) -> bytes"), "Return the target name as Python `bytes`.")
            .def_prop_ro("target_id", field([](const Rec& r) { return r.target_id; }),
                         nb::sig("def target_id(self) -> int"), "Target sequence numeric index.")
            .def_prop_ro("target_len", field([](const Rec& r) { return r.target_len; }),
                         nb::sig("def target_len(self) -> int"), "Target sequence length.")
            .def_prop_ro("target_start", field([](const Rec& r) { return r.target_start; }),
                         nb::sig("def target_start(self) -> int"), "Start coordinate on the target (0-based).")
            .def_prop_ro("target_end", field([](const Rec& r) { return r.target_end; }),
                         nb::sig("def target_end(self) -> int"), "End coordinate on the target (exclusive).")
            .def_prop_ro("query_start", field([](const Rec& r) { return r.query_start; }),
                         nb::sig("def query_start(self) -> int"), "Start coordinate on the query (0-based).")
            .def_prop_ro("query_end", field([](const Rec& r) { return r.query_end; }),
                         nb::sig("def query_end(self) -> int"), "End coordinate on the query (exclusive).")
            .def_prop_ro("strand", field([](const Rec& r) { return nb::borrow(strand_member(r.strand)); }),
                         nb::sig("def strand(self) -> Strand"), "Orientation of the alignment.")
            .def_prop_ro("score", field([](const Rec& r) { return r.score; }), nb::sig("def score(self) -> int"),
                         "Alignment score.")
            .def_prop_ro("mapq", field([](const Rec& r) { return r.mapq; }), nb::sig("def mapq(self) -> int"),
                         "Mapping quality (0-255).")
            .def_prop_ro("is_primary", field([](const Rec& r) { return r.is_primary; }),
                         nb::sig("def is_primary(self) -> bool"), "Whether the alignment is primary.")
            .def_prop_ro("is_supplementary", field([](const Rec& r) { return r.is_supplementary; }),
                         nb::sig("def is_supplementary(self) -> bool"),
                         "Whether the alignment is one piece of a query aligned in several parts.")
            .def_prop_ro("is_spliced", field([](const Rec& r) { return r.is_spliced; }),
                         nb::sig("def is_spliced(self) -> bool"), "Whether the alignment skips an intron.")
            .def_prop_ro(
                "trans_strand",
                field([](const Rec& r) -> nb::object {
                    return r.trans_strand ? nb::borrow(strand_member(*r.trans_strand)) : nb::none();
                }),
                nb::sig("def trans_strand(self) -> Strand | None"),
                "Transcript strand for splice alignments, if known.")
            .def_prop_ro("matches", field([](const Rec& r) { return r.matches; }),
                         nb::sig("def matches(self) -> int"), "Number of matching bases.")
            .def_prop_ro("block_len", field([](const Rec& r) { return r.block_len; }),
                         nb::sig("def block_len(self) -> int"), "Alignment block length.")
            .def_prop_ro("edit_distance", field([](const Rec& r) { return r.edit_distance; }),
                         nb::sig("def edit_distance(self) -> int"), "Edit distance (NM tag).")
            .def_prop_ro("divergence", field([](const Rec& r) { return r.divergence; }),
                         nb::sig("def divergence(self) -> float"), "Sequence divergence (0.0 = identical).")
            .def_prop_ro("cigar",
                         field([](const Rec& r) -> nb::object {
                             return r.cigar ? nb::object(bytes_of(tessiq::fmt_cigar(*r.cigar, true))) : nb::none();
                         }),
                         nb::sig("def cigar(self) -> bytes | None"),
                         "Returns the optional CIGAR string as a lazy byte array.")
            .def_prop_ro(
                "cigar_ops",
                field([](const Rec& r) -> nb::object {
                    if (!r.cigar) return nb::none();
                    nb::list out;
                    // As the text reads back: an operation of length 0 says nothing.
                    for (const tessiq::CigarOp& e : *r.cigar)
                        if (e.len > 0) out.append(nb::cast(PyCigarElement{e.len, tessiq::bam_op_code(e.op)}));
                    return out;
                }),
                nb::sig("def cigar_ops(self) -> list[CigarElement] | None"),
                "Returns the structured CIGAR operations.")
            .def_prop_ro("cs", field([](const Rec& r) { return optional_bytes(r.cs); }),
                         nb::sig("def cs(self) -> bytes | None"), "Returns the optional cs string as a lazy byte array.")
            .def_prop_ro("md", field([](const Rec& r) { return optional_bytes(r.md); }),
                         nb::sig("def md(self) -> bytes | None"), "Returns the optional MD string as a lazy byte array.")
            .def("to_sam", &mapping_to_sam, nb::arg("query_name"), nb::arg("query_seq"),
                 nb::arg("query_qual").none() = nb::none(),
                 nb::sig("def to_sam(self, query_name: bytes | str, query_seq: bytes | str, "
                         "query_qual: bytes | str | None = None) -> str"),
                 TO_SAM_DOC)
            .def("to_paf", &mapping_to_paf, nb::arg("query_name"), nb::arg("query_len"),
                 nb::sig("def to_paf(self, query_name: bytes | str, query_len: int) -> str"), TO_PAF_DOC)
            .def("__repr__", [](const PyMapping& self) {
                SharedHold hold(self.guard);
                return record_repr(self.rec);
            })
            .def("__str__", [](const PyMapping& self) {
                SharedHold hold(self.guard);
                return record_str(self.rec);
            });
    });

    group.add("MappingIterator", [](nb::module_& m) {
        nb::class_<PyMappingIterator>(m, "MappingIterator", ITERATOR_DOC.c_str())
            .def("__iter__", [](nb::handle self) { return nb::borrow(self); },
                 nb::sig("def __iter__(self) -> MappingIterator"))
            .def(
                "__next__",
                [](PyMappingIterator& self) -> nb::object {
                    ExclusiveHold hold(self.guard);
                    if (self.next >= self.records.size()) {
                        // Exhausted: drop the records, keep ending.
                        tessiq::api::MapResult().swap(self.records);
                        self.next = 0;
                        throw nb::stop_iteration();
                    }
                    return nb::cast(new PyMapping(std::move(self.records[self.next++])), nb::rv_policy::take_ownership);
                },
                nb::sig("def __next__(self) -> Mapping"), "Return the next mapping.");
    });
}

}  // namespace tessiqpy
