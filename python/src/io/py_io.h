// The output side of the module: columnar results, SAM/PAF text, batches of
// reads for the command line. The compiled helpers live in the private
// submodule `_tessiqpy._io` (the public module's member list is fixed); the
// public surface is `tessiqpy.io`, `tessiqpy.table` and the methods below.
#pragma once

#include "align/py_align.h"
#include "io/columns.h"
#include "io/run_stats.h"

namespace tessiqpy {

// Aligner.map_table: maps a batch and returns a tessiqpy.table.MappingTable.
nb::object aligner_map_table(const PyAligner& self, nb::handle queries);
// Columns handed over (no copy) as a tessiqpy.table.MappingTable.
nb::object mapping_table(tessiq::io::MappingColumns&& columns);
// The table's columns in order, as (name, dtype, kind) with kind "scalar",
// "nullable" (-1 where the value is unknown) or "text".
nb::list column_schema();

// Mapping.to_sam / Mapping.to_paf: one line, without the line break.
nb::str mapping_to_sam(const PyMapping& self, nb::handle query_name, nb::handle query_seq, nb::handle query_qual);
nb::str mapping_to_paf(const PyMapping& self, nb::handle query_name, nb::handle query_len);

// bytes or str (encoded as UTF-8), read in place for bytes.
std::string text_or_bytes(nb::handle obj, const char* arg);
// The records of a sequence of Mapping objects, copied under shared holds.
tessiq::api::MapResult records_of(nb::handle mappings);
// The aligner argument of the _io helpers (TypeError for anything else).
const PyAligner& aligner_arg(nb::handle obj);

// The pairs of a run so far.
struct PyPairTally : Guarded {
    tessiq::io::PairTally core;
};

// The statistics of a run so far.
struct PyRunStats : Guarded {
    tessiq::io::RunStats core;
};

void register_io(nb::module_& m);
// What a run comes to (PairTally, RunStats, statistics of a SAM/BAM file)
// and BAM/CRAM through htslib, in the _io submodule.
void register_run_outputs(nb::module_& sub);

}  // namespace tessiqpy
