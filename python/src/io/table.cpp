// Aligner.map_table: a batch mapped by the batch driver and returned as
// columns.
#include "io/batch.h"
#include "io/columns.h"
#include "io/py_io.h"
#include "numpy_out.h"

namespace tessiqpy {

namespace {

void put_strings(nb::dict& d, const char* name, tessiq::io::StringColumn&& s) {
    const std::string base(name);
    d[(base + "_offsets").c_str()] = numpy_from(std::move(s.offsets));
    d[(base + "_data").c_str()] = numpy_from(std::move(s.data));
    d[(base + "_valid").c_str()] = numpy_bool_from(std::move(s.valid));
}

}  // namespace

nb::object aligner_map_table(const PyAligner& self, nb::handle queries) {
    PairList list = as_pair_list(queries, "queries");
    SharedHold hold(self.guard);
    self.core.check_can_map(self.core.switches);
    tessiq::io::MappingColumns c;
    {
        nb::gil_scoped_release release;
        c = tessiq::io::map_columns(self.core, tessiq::io::NamedSequences(list.items));
    }
    return mapping_table(std::move(c));
}

nb::object mapping_table(tessiq::io::MappingColumns&& c) {
    const size_t rows = c.rows();
    nb::dict d;
    d["query_index"] = numpy_from(std::move(c.query_index));
    d["target_id"] = numpy_from(std::move(c.target_id));
    d["target_len"] = numpy_from(std::move(c.target_len));
    d["target_start"] = numpy_from(std::move(c.target_start));
    d["target_end"] = numpy_from(std::move(c.target_end));
    d["query_start"] = numpy_from(std::move(c.query_start));
    d["query_end"] = numpy_from(std::move(c.query_end));
    d["strand"] = numpy_from(std::move(c.strand));
    d["score"] = numpy_from(std::move(c.score));
    d["mapq"] = numpy_from(std::move(c.mapq));
    d["is_primary"] = numpy_bool_from(std::move(c.is_primary));
    d["is_supplementary"] = numpy_bool_from(std::move(c.is_supplementary));
    d["is_spliced"] = numpy_bool_from(std::move(c.is_spliced));
    d["trans_strand"] = numpy_from(std::move(c.trans_strand));
    d["matches"] = numpy_from(std::move(c.matches));
    d["block_len"] = numpy_from(std::move(c.block_len));
    d["edit_distance"] = numpy_from(std::move(c.edit_distance));
    d["divergence"] = numpy_from(std::move(c.divergence));
    d["sam_flag"] = numpy_from(std::move(c.sam_flag));
    put_strings(d, "target_name", std::move(c.target_name));
    put_strings(d, "cigar", std::move(c.cigar));
    put_strings(d, "cs", std::move(c.cs));
    put_strings(d, "md", std::move(c.md));
    nb::object table = nb::module_::import_("tessiqpy.table").attr("MappingTable");
    return table(d, rows);
}

}  // namespace tessiqpy
