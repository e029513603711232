// The options classes as other binding units use them: a Python MapOptions
// made from (or read back into) the core's record.
#pragma once

#include "config/options.h"
#include "frame.h"

namespace tessiqpy {

nb::object make_map_options(const tessiq::MapOptions& options);
bool is_map_options(nb::handle obj);
// Every exposed field; the mode word of the result is 0.
tessiq::MapOptions read_map_options(nb::handle obj);

// The paragraph on copies and assigning back, shared by the parameter
// classes and Aligner.options.
extern const char* const OPTIONS_COPY_DOC;

}  // namespace tessiqpy
