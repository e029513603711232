// One gzip stream inflated on the calling thread, member after member, and
// what the threaded and parallel gzip paths build on: the error texts, a
// source run ahead on a thread, reading a source whole, the choice of
// inflater.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "fasta/source.h"

namespace tessiq {

// Inflates `prefix` followed by the rest of `compressed` as one stream of
// gzip members. Zero bytes after a member are padding; any other byte must
// start another member. Corrupt or truncated data throws FastxError (Io).
std::unique_ptr<ByteSource> make_plain_gzip_source(std::unique_ptr<ByteSource> compressed, std::string prefix);

// The message of a gzip stream that ends inside a member.
inline constexpr const char* GZIP_TRUNCATED = "unexpected end of gzip data (truncated file?)";
// The message for an ISA-L inflate error code, worded as zlib words it
// (ISA-L builds only).
const char* isal_error_text(int rc);

// Runs `inner` on a thread of its own, a few chunks ahead of the reader.
std::unique_ptr<ByteSource> run_ahead(std::unique_ptr<ByteSource> inner);

// Everything `source` yields, read into a string sized `expected` at first.
std::string read_all(ByteSource& source, size_t expected);

// Decompresses a whole in-memory gzip stream (all members).
TESSIQ_API std::string gunzip(std::string_view data);

// "isa-l" when the faster inflater is built in and not disabled, else "zlib".
TESSIQ_API const char* inflater_name();
// Selects zlib even when the faster inflater is available (for tests that
// cover both code paths). Affects sources made afterwards.
TESSIQ_API void set_force_zlib(bool on);
bool zlib_forced();

}  // namespace tessiq
