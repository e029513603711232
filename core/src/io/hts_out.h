// BAM (or CRAM) written by htslib from the core's SAM text, in bulk: each
// record is parsed by htslib and compressed on its threads, with no
// per-record work in Python. Optionally coordinate-sorted in bounded memory
// (sorted runs spill to temporary BAM files beside the output and are merged
// at the end) and indexed (.bai, .crai). Built only when htslib's
// development files are found; available() says whether this build has it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tessiq {
struct Index;
}

namespace tessiq::io {

struct HtsOptions {
    std::string path;            // the output file
    bool cram = false;           // CRAM instead of BAM
    // CRAM: the reference its records are encoded against (written beside
    // the output as a temporary FASTA file for htslib while it writes).
    const Index* reference = nullptr;
    bool sort = false;           // by coordinate, with its index beside it
    size_t sort_memory = 512u << 20;  // bytes of records held before a run spills
    int threads = 1;             // compression threads
};

class TESSIQ_API HtsOutput {
public:
    // `header`: SAM header text (its @HD line gets SO:coordinate when
    // sorting). Throws Error(Io) when the file cannot be written.
    HtsOutput(const HtsOptions& options, const std::string& header);
    ~HtsOutput();
    HtsOutput(const HtsOutput&) = delete;
    HtsOutput& operator=(const HtsOutput&) = delete;

    // SAM records, a line each (the text a batch maps to). Throws
    // Error(InvalidInput) for a line htslib cannot parse, Error(Io) for a
    // write error.
    void write_sam_text(std::string_view text);
    // Finishes the file (sorted: merges the runs and writes the index).
    // Further writes are refused.
    void close();

    static bool available();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tessiq::io
