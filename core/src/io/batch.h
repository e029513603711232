// Batch mapping for output: a batch of reads mapped on the shared worker
// pool and formatted there too, so that formatting runs on every core and
// no per-mapping object is made for the caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/aligner.h"
#include "io/reads.h"

namespace tessiq::io {

enum class TextFormat { Paf, Sam };

struct TextOptions {
    TextFormat format = TextFormat::Paf;
    bool cs = false;  // compute cs strings
    bool md = false;  // compute MD strings
    std::string read_group;  // SAM: the ID every record's RG tag names (empty: no tag)
};

// Maps every read and returns the records of all reads, in input order.
// With `learned` (spliced short reads), introns the batch shows are added
// to it, and reads that leave an end unaligned are mapped again with all
// introns learned so far (those of earlier batches included).
TESSIQ_API std::string map_to_text(const api::Aligner& aligner, const ReadBatch& batch, const TextOptions& opt,
                                   JunctionDb* learned = nullptr);

// An index built from a FASTA file (plain or gzip) with the preset's k, w
// and compression, or the given k and w; a FASTQ file gives an index of its
// reads (read overlaps map reads against reads), read strictly: a cut or
// malformed record throws FastxError instead of being dropped. Throws
// Error(Io).
TESSIQ_API Index build_index(const std::string& path, Preset preset, std::optional<uint64_t> k,
                             std::optional<uint64_t> w);

}  // namespace tessiq::io
