// Reads of an unaligned BAM or CRAM file, as long-read instruments deliver
// them (with read groups and kinetics tags), read by htslib. Built only with
// htslib; without it is_bam() still recognises such a file, and opening one
// says what to install.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "util/error.h"

namespace tessiq::io {

struct BamRead {
    std::string name, seq, qual;  // qual empty when the record has none
    std::string tags;             // the kept tags as SAM text, tab-separated
};

class TESSIQ_API BamReads {
public:
    // Keeps each read's RG tag (when `keep_rg`) and the tags named in
    // `copy_tags` (two letters each). Throws Error(Io) when the file cannot
    // be read, Error(InvalidInput) for a tag name that is not two
    // characters.
    BamReads(const std::string& path, std::vector<std::string> copy_tags, bool keep_rg);
    ~BamReads();
    BamReads(const BamReads&) = delete;
    BamReads& operator=(const BamReads&) = delete;

    // The next primary record's read, in the orientation it was sequenced
    // (a reverse-strand record is turned back); false at the end.
    bool next(BamRead& out);
    // The header's @RG lines.
    std::vector<std::string> read_group_lines() const;

    // Whether the file is BAM or CRAM (by its first bytes).
    static bool is_bam(const std::string& path);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tessiq::io
