// Mapping and MappingIterator: Python views of the facade's result records.
// Values are built when a property is read (the CIGAR text and elements from
// the record's operations); nothing is cached.
#include <nanobind/stl/string.h>

#include <cctype>
#include <string>
#include <type_traits>

#include "align/format.h"
#include "align/py_align.h"
#include "io/py_io.h"

namespace tessiqpy {

namespace {

using Rec = tessiq::api::Mapping;

// Copies with an explicit length, so a string that holds null bytes reaches the Python bytes
// whole.
nb::bytes bytes_of(const std::string& s) { return nb::bytes(s.data(), s.size()); }

// An absent value becomes None rather than empty bytes, so callers can tell "not set" from an
// empty string.
nb::object optional_bytes(const std::optional<std::string>& s) {
    return s ? nb::object(bytes_of(*s)) : nb::none();
}

namespace field = tessiq::api::field;

// A field's Python value and type, by its kind (api/mapping_fields.h).
template <typename T>
T py_value(T v, field::Count) {
    // The overload is chosen by the field's kind tag, not by its C++ type. A Count of any integer
    // type is passed through and converted to a Python int on return.
    return v;
}
bool py_value(bool v, field::Flag) { return v; }
double py_value(double v, field::Real) { return v; }
// strand_member gives a borrowed handle. nb::borrow takes a new reference, so the returned object
// owns one while the shared member stays held by its class attribute.
nb::object py_value(uint8_t v, field::Strand) { return nb::borrow(strand_member(v)); }
nb::object py_value(const std::optional<uint8_t>& v, field::MaybeStrand) {
    return v ? nb::borrow(strand_member(*v)) : nb::none();
}
// Each read copies the shared name's text into a new bytes object.
nb::bytes py_value(const std::shared_ptr<const std::string>& v, field::Name) { return bytes_of(*v); }
nb::object py_value(const std::optional<std::string>& v, field::Text) { return optional_bytes(v); }
// The operations are formatted to CIGAR text on every read. The result is None when the record
// carries no CIGAR.
nb::object py_value(const std::optional<std::vector<tessiq::CigarOp>>& v, field::Cigar) {
    return v ? nb::object(bytes_of(tessiq::fmt_cigar(*v, true))) : nb::none();
}

// These annotations must match the py_value overload of the same kind, since one tag picks both
// the value and the type shown in signatures and the class doc.
constexpr const char* py_type(field::Count) { return "int"; }
constexpr const char* py_type(field::Flag) { return "bool"; }
constexpr const char* py_type(field::Real) { return "float"; }
constexpr const char* py_type(field::Strand) { return "Strand"; }
constexpr const char* py_type(field::MaybeStrand) { return "Strand | None"; }
constexpr const char* py_type(field::Name) { return "bytes"; }
constexpr const char* py_type(field::Text) { return "bytes | None"; }
constexpr const char* py_type(field::Cigar) { return "bytes | None"; }

constexpr const char* CIGAR_OPS_TYPE = "list[CigarElement] | None";
constexpr const char* CIGAR_OPS_DOC = "The CIGAR as elements (length and operation), if requested.";

// The class documentation: its attributes are the record's fields.
std::string mapping_doc() {
    // Called once and kept in a static, so the attribute list follows TESSIQ_MAPPING_FIELDS in the
    // same order as the properties.
    std::string doc =
        "Python representation of an alignment `Mapping`.\n\n"
        "Mappings are evaluated lazily: the library's result record is kept as it\n"
        "is, and a Python value is made only when a property is read.\n\n"
        "Attributes:";
    // The test looks only at the second character. Text of one character, or text whose second
    // character is not a lower-case letter, keeps its first letter as written.
    auto line = [&doc](const char* name, const char* type, std::string text) {
        // "Start coordinate ..." reads "start coordinate ..." after the type
        // ("CIGAR" stays).
        if (text.size() > 1 && std::islower(static_cast<unsigned char>(text[1])))
            text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
        // Each attribute becomes one indented line, "name (type): text", under the Attributes
        // heading.
        doc += std::string("\n    ") + name + " (" + type + "): " + text;
    };
// Expanded once per field of TESSIQ_MAPPING_FIELDS. A Cigar field adds a second line for its _ops
// companion, matching the extra property that add_field defines, so the doc and the class list the
// same attributes.
#define TESSIQ_DOC_LINE(name, type, init, column, kind, text) \
    line(#name, py_type(field::kind{}), text);                 \
    if constexpr (std::is_same_v<field::kind, field::Cigar>) line(#name "_ops", CIGAR_OPS_TYPE, CIGAR_OPS_DOC);
    TESSIQ_MAPPING_FIELDS(TESSIQ_DOC_LINE)
#undef TESSIQ_DOC_LINE
    return doc;
}

// A read-only property for a field of the record, read under a shared hold;
// the CIGAR's also as elements (cigar_ops) right after it.
template <auto Member, typename Kind>
void add_field(nb::class_<PyMapping>& cls, const char* name, const char* doc) {
    // The signature names the Python type from py_type, so it agrees with the class doc line for
    // the same field.
    const std::string sig = std::string("def ") + name + "(self) -> " + py_type(Kind{});
    cls.def_prop_ro(
        name,
        [](const PyMapping& self) {
            // Member is a pointer to a data member of the record. The value is converted anew on
            // each read, under the shared hold.
            SharedHold hold(self.guard);
            return py_value(self.rec.*Member, Kind{});
        },
        nb::sig(sig.c_str()), doc);
    if constexpr (std::is_same_v<Kind, field::Cigar>) {
        const std::string ops_name = std::string(name) + "_ops";
        const std::string ops_sig = "def " + ops_name + "(self) -> " + CIGAR_OPS_TYPE;
        cls.def_prop_ro(
            ops_name.c_str(),
            [](const PyMapping& self) -> nb::object {
                SharedHold hold(self.guard);
                // Example: operations of lengths 5, 0 and 3 give two elements, matching the text
                // form. An absent CIGAR gives None, not an empty list.
                const auto& ops = self.rec.*Member;
                if (!ops) return nb::none();
                nb::list out;
                // As the text reads back: an operation of length 0 says nothing.
                for (const tessiq::CigarOp& e : *ops)
                    if (e.len > 0) out.append(nb::cast(PyCigarElement{e.len, tessiq::bam_op_code(e.op)}));
                return out;
            },
            nb::sig(ops_sig.c_str()), CIGAR_OPS_DOC);
    }
}

const std::string ITERATOR_DOC =
    "A lazy iterator that provides `Mapping` objects.\n\n"
    "Instead of a list it holds the library's result records and makes a\n"
    "Python `Mapping` only when `next()` asks for it; each record is handed\n"
    "out once.";

constexpr const char* CONSUMED_DOC =
    "Whether `next()` was called: True once a mapping was handed out or the\n"
    "end was reached (also for a query without mappings), so that the\n"
    "iterator can no longer give all of its mappings. The writers of\n"
    "`tessiqpy.io` refuse such an iterator; keep results that are used twice\n"
    "with `list(...)`.";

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

// Example: target chr1 from 10 to 110, query 0 to 100, reverse strand, mapq 60 and score 90 give
// <Mapping: target='chr1' [10:110] query=[0:100] strand='-' mapq=60 score=90>. Any non-zero strand
// prints '-'.
std::string record_repr(const Rec& r) {
    return "<Mapping: target='" + *r.target_name + "' [" + std::to_string(r.target_start) + ":" +
           std::to_string(r.target_end) + "] query=[" + std::to_string(r.query_start) + ":" +
           std::to_string(r.query_end) + "] strand='" + (r.strand ? "-" : "+") +
           "' mapq=" + std::to_string(r.mapq) + " score=" + std::to_string(r.score) + ">";
}

// Joins query start, query end, strand, target name, target length, target start, target end and
// score with tabs. A primary mapping has '*' appended to its score. Example fields: 0, 100, +,
// chr1, 1000, 10, 110, 90*.
std::string record_str(const Rec& r) {
    return std::to_string(r.query_start) + "\t" + std::to_string(r.query_end) + "\t" + (r.strand ? "-" : "+") +
           "\t" + *r.target_name + "\t" + std::to_string(r.target_len) + "\t" + std::to_string(r.target_start) +
           "\t" + std::to_string(r.target_end) + "\t" + std::to_string(r.score) + (r.is_primary ? "*" : "");
}

}  // namespace

void add_result_classes(Group& group) {
    group.add("Mapping", [](nb::module_& m) {
        // Static so the string outlives the class that keeps its c_str pointer.
        static const std::string doc = mapping_doc();
        nb::class_<PyMapping> cls(m, "Mapping", doc.c_str());
#define TESSIQ_FIELD_PROPERTY(name, type, init, column, kind, text) \
    add_field<&Rec::name, field::kind>(cls, #name, text);
        // Defines one property per field, in the order of TESSIQ_MAPPING_FIELDS. A Cigar field
        // also gets its _ops property right after it.
        TESSIQ_MAPPING_FIELDS(TESSIQ_FIELD_PROPERTY)
#undef TESSIQ_FIELD_PROPERTY
        cls.def("to_sam", &mapping_to_sam, nb::arg("query_name"), nb::arg("query_seq"),
                nb::arg("query_qual").none() = nb::none(),
                nb::sig("def to_sam(self, query_name: bytes | str, query_seq: bytes | str, "
                        "query_qual: bytes | str | None = None) -> str"),
                TO_SAM_DOC)
            .def("to_paf", &mapping_to_paf, nb::arg("query_name"), nb::arg("query_len"),
                 nb::sig("def to_paf(self, query_name: bytes | str, query_len: int) -> str"), TO_PAF_DOC)
            .def("__repr__",
                 [](const PyMapping& self) {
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
                    // Exclusive because next advances the position and records are moved out of
                    // the vector.
                    ExclusiveHold hold(self.guard);
                    // Set before the end check, so the first next() on a result with no mappings
                    // also marks the iterator consumed.
                    self.started = true;
                    if (self.next >= self.records.size()) {
                        // Exhausted: drop the records, keep ending.
                        tessiq::api::MapResult().swap(self.records);
                        // With records empty and next at 0, every later call fails the check above
                        // again and raises StopIteration.
                        self.next = 0;
                        throw nb::stop_iteration();
                    }
                    // The record is moved out, and its moved-from slot stays in the vector until
                    // exhaustion frees it. Python owns the new Mapping.
                    return nb::cast(new PyMapping(std::move(self.records[self.next++])), nb::rv_policy::take_ownership);
                },
                nb::sig("def __next__(self) -> Mapping"), "Return the next mapping.")
            .def_prop_ro(
                "consumed",
                [](const PyMappingIterator& self) {
                    // Reports started, which only __next__ sets and which nothing resets.
                    SharedHold hold(self.guard);
                    return self.started;
                },
                nb::sig("def consumed(self) -> bool"), CONSUMED_DOC);
    });
}

}  // namespace tessiqpy
