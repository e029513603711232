// The align group: enumerations, Index, Aligner and the mapping results, in
// their fixed order.
#include "align/py_align.h"

namespace tessiqpy {

void register_align(nb::module_& m) {
    Group group(m, /*report_failures=*/true);
    add_enum_classes(group);
    add_cigar_element_class(group);
    add_index_class(group);
    add_aligner_class(group);
    add_result_classes(group);
}

}  // namespace tessiqpy
