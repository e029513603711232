// The facade through which callers build or load a reference, configure
// mapping, load splice junctions and map queries; it converts the
// pipeline's results into flat result records. It converts, it does not
// align.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "align/align_one.h"
#include "align/index.h"
#include "align/junc.h"
#include "api/mapping_fields.h"
#include "config/options.h"
#include "util/error.h"

namespace tessiq {

// A/a 0, C/c 1, G/g 2, T/t 3, anything else 4.
TESSIQ_API std::vector<uint8_t> encode_nt4(std::string_view bytes);

namespace api {

// One reported alignment: the fields of api/mapping_fields.h, with their
// initial values.
struct Mapping {
#define TESSIQ_RECORD_MEMBER(name, type, init, column, kind, doc) type name = init;
    TESSIQ_MAPPING_FIELDS(TESSIQ_RECORD_MEMBER)
#undef TESSIQ_RECORD_MEMBER
};

using MapResult = std::vector<Mapping>;

}  // namespace api
struct QueryMappings;  // align/map.h
namespace api {

class TESSIQ_API Aligner {
public:
    // Reads the FASTA file (plain or gzip) and builds the index with the
    // preset's k, w and compression. Throws Error(Io).
    static Aligner from_fasta(const std::string& path, Preset preset);
    // Loads an index file. Throws Error(Io).
    static Aligner from_index(const std::string& path, Preset preset, const LoadOptions& load = {});
    static Aligner from_loaded_index(Index&& index, Preset preset);

    // Replace the junctions on success; on failure the old ones stay.
    void load_junctions_bed(const std::string& path);
    void load_junctions_spsc(const std::string& path, std::optional<float> scale);

    MapResult map_seq(std::string_view name, std::string_view seq) const {
        return map_seq_with(name, seq, std::nullopt, std::nullopt);
    }
    // Overrides replace do_cs and do_md for this call. Throws
    // Error(InvalidInput) when base-level alignment is asked of an index
    // without bases.
    MapResult map_seq_with(std::string_view name, std::string_view seq, std::optional<bool> cs_override,
                           std::optional<bool> md_override) const;
    // The same with another junction table in place of the aligner's own
    // (for junctions learned from earlier reads).
    MapResult map_seq_with_junctions(std::string_view name, std::string_view seq, const JunctionDb* junctions,
                                     std::optional<bool> cs_override = std::nullopt,
                                     std::optional<bool> md_override = std::nullopt) const;

    // Seeds and chains do not depend on junctions: a first pass keeps a
    // query's chain-level mappings when its primary alignment leaves an end
    // unaligned (has_unaligned_end), and a second pass with learned
    // junctions aligns them again, with the result map_seq_with_junctions
    // would give, without seeding and chaining again.
    MapResult map_seq_keeping(std::string_view name, std::string_view seq, std::optional<bool> cs_override,
                              std::optional<bool> md_override, std::shared_ptr<const QueryMappings>& kept) const;
    MapResult realign_with_junctions(std::string_view seq, const QueryMappings& kept, const JunctionDb* junctions,
                                     std::optional<bool> cs_override = std::nullopt,
                                     std::optional<bool> md_override = std::nullopt) const;

    // Refuses (Error(InvalidInput)) what mapping with these switches cannot
    // do, and options that validate() refuses.
    void check_can_map(const SwitchRecord& sw) const;

    std::optional<JunctionDb> junctions;
    Index index;
    SwitchRecord switches;
    MapOptions options;

private:
    TargetNameMap name_map() const;
    // The aligner's switches with do_cs and do_md overridden where given.
    SwitchRecord switches_with(std::optional<bool> cs_override, std::optional<bool> md_override) const;
    // `keep`: where to keep the chain-level mappings of a query left with an
    // unaligned end; `reuse`: mappings kept so, aligned instead of mapping anew.
    MapResult map_core(std::string_view name, std::string_view seq, const SwitchRecord& sw,
                       const JunctionDb* junctions, std::shared_ptr<const QueryMappings>* keep = nullptr,
                       const QueryMappings* reuse = nullptr) const;
};

// Reads that a second pass with learned junctions may improve: those whose
// primary alignment leaves an end of the query unaligned.
TESSIQ_API bool has_unaligned_end(const MapResult& result, uint64_t qlen);

// Test hook: while armed, mapping a query named "tessiq:fatal" throws a
// FatalError, so tests can check how fatal errors on workers surface.
extern TESSIQ_API std::atomic<bool> FAULT_INJECTION;

// Base values, then the preset; k, w and compression for an index built
// for it.
TESSIQ_API MapOptions prepare_options(Preset preset, IndexParams& index_params);

// The index of a FASTA file (plain or gzip) with the k, w and compression
// of `ip` and no occurrence limit. Records are read while earlier ones are
// sketched; read_fasta's errors.
// With a memory limit (bytes, 0 for none) the seed table is filled in as
// many parts as keep the build within it (Index::build).
TESSIQ_API Index index_fasta(const std::string& path, const IndexParams& ip, uint64_t memory_limit = 0);

}  // namespace api
}  // namespace tessiq
