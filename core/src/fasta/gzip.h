// gzip decompression for the sequence readers: every member of a
// multi-member stream is inflated in turn, as one continuous byte stream,
// on the reader's thread, run ahead on a thread of its own, or in parallel
// pieces (gzip_parallel, gzip_members) for large regular files.
#pragma once

#include <memory>
#include <string>

#include "fasta/gzip_stream.h"
#include "fasta/source.h"

namespace tessiq {

// Inflates the gzip stream that `prefix` followed by the rest of `compressed`
// form (`prefix` holds bytes already taken from `compressed` to sniff the
// magic). Zero bytes after a member are padding; any other byte must start
// another member. Corrupt or truncated data throws FastxError (Io). With
// `threaded` (for regular files: a thread must never block on a pipe that
// nobody reads any more), inflating runs ahead on a thread of its own.
TESSIQ_API std::unique_ptr<ByteSource> make_gzip_source(std::unique_ptr<ByteSource> compressed,
                                                        std::string prefix, bool threaded = false);

// Decompresses a whole gzip file the way readers of regular files do.
TESSIQ_API std::string gunzip_file(const std::string& path);

// Whether gzip files may be inflated on a thread of their own (default on;
// for tests that cover both paths). Affects sources made afterwards.
TESSIQ_API void set_inflate_thread(bool on);

}  // namespace tessiq
