// The dual-affine vector body for this unit's instruction set.
#include <immintrin.h>

#include <cstring>

#include "align/dp/vector_kernels.h"

namespace tessiq::dp_avx512 {
#include "align/dp/lanes.h"
#include "align/dp/exact_max.h"
#include "align/dp/family_body.h"
#include "align/dp/dual_impl.h"
void dual_kernel(const VectorArgs& a, DpScores& o) { dual_body(a, o); }
void dual_recompute(const VectorArgs& a, int64_t r0, int64_t r, int64_t t) { recompute_rows<DualFamily>(a, r0, r, t); }
}  // namespace tessiq::dp_avx512
