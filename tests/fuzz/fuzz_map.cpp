// libFuzzer target for the mapping path: a query built from the input (or
// the input itself) is mapped by the core aligner of one preset, with or
// without annotated introns and with or without cs and MD strings. Mapping
// must not crash or touch memory it does not own (ASan, UBSan), and every
// reported mapping must agree with the query and the reference.
//
// Input: byte 0 picks the preset, byte 1 holds switches (bit 0 introns,
// bit 1 cs, bit 2 MD, bit 3: the rest of the input is the query verbatim,
// else a byte program that builds it, see build_query; bits 5-7 the length
// cap of that query).
#include "map_common.h"

using namespace fuzzmap;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Aligners aligners;
    if (size < 2) return 0;
    const size_t p = data[0] % N_PRESETS;
    const uint8_t sw = data[1];
    const std::string query = (sw & 8) ? std::string(reinterpret_cast<const char*>(data + 2), size - 2)
                                       : build_query(data + 2, size - 2, length_cap(sw >> 5));
    const Aligner& a = *((sw & 1) ? aligners.with_junctions : aligners.plain)[p];
    std::vector<Mapping> ms = a.map_seq_with("q", query, (sw & 2) != 0, (sw & 4) != 0);
    check_mappings(a, query, ms);
    return 0;
}
