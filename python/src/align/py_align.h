// Python objects of the align group shared between its units: the
// enumerations, the mapping results and the aligner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/aligner.h"
#include "frame.h"

namespace tessiqpy {

// An enumeration member: one shared instance per value, held as a class
// attribute. The tag keeps the three enumerations distinct types.
template <int Tag>
struct PyEnum {
    uint8_t value = 0;
};
using PyPreset = PyEnum<0>;
using PyStrand = PyEnum<1>;
using PyCigarOp = PyEnum<2>;

// The shared member object of a value (borrowed from the class attribute).
nb::handle strand_member(uint8_t value);
nb::handle cigar_op_member(uint8_t value);
// A Preset argument (absent or None: MapOnt) as the facade's preset.
tessiq::Preset preset_from(nb::handle obj);
// The Python member of a facade preset.
nb::handle preset_member(tessiq::Preset preset);

struct PyCigarElement {
    uint32_t len = 0;
    uint8_t op = 0;
};

struct PyMapping : Guarded {
    explicit PyMapping(tessiq::api::Mapping&& r) : rec(std::move(r)) {}
    tessiq::api::Mapping rec;
};

struct PyMappingIterator : Guarded {
    explicit PyMappingIterator(tessiq::api::MapResult&& r) : records(std::move(r)) {}
    tessiq::api::MapResult records;
    size_t next = 0;
    // next() was called (a record handed out, or the end reached): writers
    // refuse such an iterator, which can no longer give all of its records.
    bool started = false;
};

struct PyAligner : Guarded {
    explicit PyAligner(tessiq::api::Aligner&& a) : core(std::move(a)) {}
    tessiq::api::Aligner core;
};

// An aligner made from a file by `make(path, preset)`, without the
// interpreter lock (the path argument checked, the preset as for Aligner).
template <typename Make>
PyAligner* aligner_from_file(nb::handle path, nb::handle preset, Make make) {
    const std::string p = as_path(path, "path", /*require_utf8=*/true);
    const tessiq::Preset pr = preset_from(preset);
    std::optional<tessiq::api::Aligner> core;
    {
        nb::gil_scoped_release release;
        core = make(p, pr);
    }
    return new PyAligner(std::move(*core));
}

// Registration of the members, in the group's order.
void add_enum_classes(Group& group);        // Preset, Strand, CigarOp
void add_cigar_element_class(Group& group);  // CigarElement
void add_index_class(Group& group);
void add_aligner_class(Group& group);
void add_result_classes(Group& group);       // Mapping, MappingIterator

}  // namespace tessiqpy
