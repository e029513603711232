// The run statistics of an existing SAM file (plain or gzip; BAM and CRAM
// with htslib), for reports on
// output that was not written with --stats: a query is the run of
// consecutive records of one name (and one mate of a pair), as SAM writers
// keep them. Without the reference's bases the introns' motifs are unknown;
// identity needs the NM tag (records without it count no identity).
#pragma once

#include <string>

#include "io/run_stats.h"

namespace tessiq::io {

struct SamStats {
    RunStats stats;
    std::vector<TargetSequence> targets;  // from the @SQ lines
};

// Throws Error(Io) for a file that cannot be read, Error(InvalidInput) for a
// line that is not a SAM record (with its line number) or a record on a
// target no @SQ line names.
TESSIQ_API SamStats sam_stats(const std::string& path);

}  // namespace tessiq::io
