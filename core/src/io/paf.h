// PAF output: the twelve standard columns (query name, length, start, end,
// strand, target name, length, start, end, matching bases, block length,
// mapping quality), then tp:A, NM:i, AS:i, de:f, and ts:A, cg:Z, cs:Z, MD:Z
// when the mapping has them. Queries without mappings write nothing.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "io/sam.h"

namespace tessiq::io {

// Throws Error(InvalidInput) when the mapping reaches past query_len.
TESSIQ_API void append_paf_record(std::string& out, std::string_view query_name, uint64_t query_len,
                                  const api::Mapping& m);

TESSIQ_API void append_paf(std::string& out, std::string_view query_name, uint64_t query_len,
                           std::span<const api::Mapping> maps);

}  // namespace tessiq::io
