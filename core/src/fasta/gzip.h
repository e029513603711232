// gzip decompression for the sequence readers: every member of a
// multi-member stream is inflated in turn, as one continuous byte stream.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "fasta/reader.h"

namespace tessiq {

// Inflates the gzip stream that `prefix` followed by the rest of `compressed`
// form (`prefix` holds bytes already taken from `compressed` to sniff the
// magic). Zero bytes after a member are padding; any other byte must start
// another member. Corrupt or truncated data throws FastxError (Io). With
// `threaded` (for regular files: a thread must never block on a pipe that
// nobody reads any more), inflating runs ahead on a thread of its own.
TESSIQ_API std::unique_ptr<ByteSource> make_gzip_source(std::unique_ptr<ByteSource> compressed,
                                                        std::string prefix, bool threaded = false);

// The message of a gzip stream that ends inside a member.
inline constexpr const char* GZIP_TRUNCATED = "unexpected end of gzip data (truncated file?)";
// The message for an ISA-L inflate error code, worded as zlib words it
// (ISA-L builds only).
const char* isal_error_text(int rc);

// Runs `inner` on a thread of its own, a few chunks ahead of the reader.
std::unique_ptr<ByteSource> run_ahead(std::unique_ptr<ByteSource> inner);

// Everything `source` yields, read into a string sized `expected` at first.
std::string read_all(ByteSource& source, size_t expected);

// Decompresses a whole gzip file the way readers of regular files do.
TESSIQ_API std::string gunzip_file(const std::string& path);

// Decompresses a whole in-memory gzip stream (all members).
TESSIQ_API std::string gunzip(std::string_view data);

// "isa-l" when the faster inflater is built in and not disabled, else "zlib".
TESSIQ_API const char* inflater_name();
// Selects zlib even when the faster inflater is available (for tests that
// cover both code paths). Affects sources made afterwards.
TESSIQ_API void set_force_zlib(bool on);
// Whether gzip files may be inflated on a thread of their own (default on;
// for tests that cover both paths). Affects sources made afterwards.
TESSIQ_API void set_inflate_thread(bool on);

}  // namespace tessiq
