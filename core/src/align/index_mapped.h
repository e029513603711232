// The mapped index format, as the loaders of index_file.cpp reach it.
#pragma once

#include <optional>
#include <string>

#include "align/index.h"
#include "util/byte_io.h"

namespace tessiq {

inline constexpr uint8_t MAPPED_MAGIC[4] = {'T', 'Q', 'I', 'M'};

// The index in the file at `path` when it is of the mapped format and
// `opts` asks for it in place (and the file system suits that); nothing
// otherwise, for the copying loaders to read the file.
std::optional<Index> map_index_file(const std::string& path, const LoadOptions& opts);

// A mapped-format index read from a stream whose magic was just read,
// copied into private memory.
Index decode_mapped(ByteInput& in, bool verify);

}  // namespace tessiq
