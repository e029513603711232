// BGZF files (gzip members of at most 64 KiB that carry their own size, as
// bgzip writes them) inflated member by member on several threads.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "fasta/source.h"

namespace tessiq {

// The stream `head` + `compressed`, whose first member is a BGZF member, on
// `workers` threads (ISA-L builds only). Whatever follows the members, and
// any member that fails, is read by the plain gzip path from where it
// starts.
std::unique_ptr<ByteSource> make_bgzf_source(std::unique_ptr<ByteSource>& compressed, std::string head,
                                             unsigned workers);

// Runs of members inflated so far (for tests).
size_t bgzf_jobs(bool reset);

}  // namespace tessiq
