// Aligner.map_table: a batch mapped by the batch driver and returned as
// columns.
#include "io/batch.h"
#include "io/columns.h"
#include "io/py_io.h"
#include "numpy_out.h"

namespace tessiqpy {

namespace {

namespace field = tessiq::api::field;

// A column handed over as NumPy arrays: numbers as one array, flags as
// bool, texts as three (name_offsets, name_data, name_valid).
template <typename T, typename Kind>
void put_column(nb::dict& d, const char* name, Kind, std::vector<T>& col) {
    // Moves the vector into `numpy_from`, so the array takes over its storage and `col` is left
    // moved-from after this call.
    d[name] = numpy_from(std::move(col));
}
// This plain overload is preferred over the template for `Flag` columns of `uint8_t`, so flag
// columns become NumPy bool arrays rather than uint8 arrays.
void put_column(nb::dict& d, const char* name, field::Flag, std::vector<uint8_t>& col) {
    d[name] = numpy_bool_from(std::move(col));
}
template <typename Kind>
void put_column(nb::dict& d, const char* name, Kind, tessiq::io::StringColumn& s) {
    // A text column fills three dict keys: for a column named "ref" they are "ref_offsets",
    // "ref_data" and "ref_valid".
    const std::string base(name);
    d[(base + "_offsets").c_str()] = numpy_from(std::move(s.offsets));
    d[(base + "_data").c_str()] = numpy_from(std::move(s.data));
    d[(base + "_valid").c_str()] = numpy_bool_from(std::move(s.valid));
}

// The empty string returned at the end covers any value outside the three listed enumerators.
const char* kind_name(tessiq::io::ColumnKind k) {
    switch (k) {
        case tessiq::io::ColumnKind::Scalar: return "scalar";
        case tessiq::io::ColumnKind::Nullable: return "nullable";
        case tessiq::io::ColumnKind::Text: return "text";
    }
    return "";
}

}  // namespace

nb::object aligner_map_table(const PyAligner& self, nb::handle queries) {
    PairList list = as_pair_list(queries, "queries");
    // The shared hold stays taken for the whole mapping, including the part where the interpreter
    // lock is released below.
    SharedHold hold(self.guard);
    self.core.check_can_map(self.core.switches);
    tessiq::io::MappingColumns c;
    {
        // Other Python threads may run from here to the end of the block; only `self.core` and the
        // already converted list are touched.
        nb::gil_scoped_release release;
        c = tessiq::io::map_columns(self.core, tessiq::io::NamedSequences(list.items));
    }
    // The lock is taken back by now, which is needed because building the table creates Python
    // objects.
    return mapping_table(std::move(c));
}

nb::object mapping_table(tessiq::io::MappingColumns&& c) {
    // The row count is read first, because `put_column` below leaves every column moved-from.
    const size_t rows = c.rows();
    nb::dict d;
    tessiq::io::for_each_column([&d](const char* name, auto kind, auto& col) { put_column(d, name, kind, col); },
                                c);
    nb::object table = nb::module_::import_("tessiqpy.table").attr("MappingTable");
    return table(d, rows);
}

nb::list column_schema() {
    nb::list out;
    // Each schema entry becomes a tuple of (name, dtype, kind string).
    for (const tessiq::io::ColumnInfo& c : tessiq::io::column_schema())
        out.append(nb::make_tuple(c.name, c.dtype, kind_name(c.kind)));
    return out;
}

}  // namespace tessiqpy
