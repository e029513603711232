// Private test module, DP kernels: every variant of the three families with
// all arguments, the dispatchers, the lightweight aligner and the scratch
// cache.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <cstring>
#include <optional>

#include "align/dp/common.h"
#include "align/dp/lw.h"
#include "frame.h"

namespace tessiqpy {
namespace {

using tessiq::DpResult;

// The int32 fields of DpResult shared by both dict conversions; cigar is a vector, so each
// conversion handles it separately.
#define TESSIQ_DP_FIELDS(X) \
    X(max) X(max_q) X(max_t) X(mqe) X(mqe_t) X(mte) X(mte_q) X(score) X(reached_end) X(z_dropped)

// Builds the result the kernel starts from: defaults, overridden by the dict, so a test can seed
// fields before a call; None yields the defaults.
DpResult result_from(const std::optional<nb::dict>& init) {
    DpResult r;
    if (!init) return r;
    for (auto [key, value] : *init) {
        const std::string k = nb::cast<std::string>(key);
        bool known = false;
#define GET(name)                               \
    if (k == #name) {                           \
        r.name = nb::cast<int32_t>(value);      \
        known = true;                           \
    }
        // Every listed field is cast to int32_t, whatever Python number type was given.
        TESSIQ_DP_FIELDS(GET)
#undef GET
        if (k == "cigar") {
            // cigar must convert to a list of unsigned 32-bit values, or the cast throws.
            r.cigar = nb::cast<std::vector<uint32_t>>(value);
            known = true;
        }
        // Any key that is not a listed field or cigar raises KeyError, so misspelled fields are
        // not silently dropped.
        if (!known) raise(PyExc_KeyError, "unknown DpResult field '" + k + "'");
    }
    return r;
}

// Writes every listed field plus cigar, so the dict always has the same key set whatever the
// kernel touched.
nb::dict result_to(const DpResult& r) {
    nb::dict d;
#define PUT(name) d[#name] = r.name;
    TESSIQ_DP_FIELDS(PUT)
#undef PUT
    d["cigar"] = r.cigar;
    return d;
}

// Reinterprets the bytes in place with no copy; the pointer stays valid only while the owning
// bytes object lives.
const uint8_t* codes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

using SingleFn = void (*)(TESSIQ_SINGLE_ARGS);
using DualFn = void (*)(TESSIQ_DUAL_ARGS);
using SpliceFn = void (*)(TESSIQ_SPLICE_ARGS);

// One wrapper is instantiated per kernel pointer, so each registered name binds straight to its
// kernel with no runtime branch.
template <SingleFn F>
nb::dict call_single(nb::bytes query, nb::bytes target, int8_t m, std::vector<int8_t> mat, int8_t q,
                     int8_t e, int32_t w, int32_t zdrop, int32_t end_bonus, int32_t flags,
                     std::optional<nb::dict> init) {
    DpResult r = result_from(init);
    // The views point into the query and target parameters, which stay alive until the function
    // returns.
    const std::string_view qs(query.c_str(), query.size()), ts(target.c_str(), target.size());
    {
        // mat is a by-value vector and the views are plain C++ data, so nothing in the kernel call
        // needs the GIL.
        nb::gil_scoped_release release;
        F(codes(qs), int32_t(qs.size()), codes(ts), int32_t(ts.size()), m, mat.data(), mat.size(),
          q, e, w, zdrop, end_bonus, flags, r);
    }
    return result_to(r);
}

using DualTry = bool (*)(TESSIQ_DUAL_ARGS);

// A dual-affine entry point that may decline (the indel shortcut): its
// answer, or None when it leaves the call to the kernel.
template <DualTry F>
std::optional<nb::dict> try_dual(nb::bytes query, nb::bytes target, int8_t m, std::vector<int8_t> mat, int8_t q,
                                 int8_t e, int8_t q2, int8_t e2, int32_t w, int32_t zdrop, int32_t end_bonus,
                                 int32_t flags, std::optional<nb::dict> init) {
    // The seeded result is handed to the entry point, which may read or overwrite it.
    DpResult r = result_from(init);
    const std::string_view qs(query.c_str(), query.size()), ts(target.c_str(), target.size());
    // Set inside the GIL-free block and read after it.
    bool done;
    {
        nb::gil_scoped_release release;
        done = F(codes(qs), int32_t(qs.size()), codes(ts), int32_t(ts.size()), m, mat.data(), mat.size(), q, e, q2,
                 e2, w, zdrop, end_bonus, flags, r);
    }
    // A declining entry point yields None and its partly written result is discarded.
    if (!done) return std::nullopt;
    return result_to(r);
}

// Wraps a kernel that always completes in the try signature, returning true, so call_dual can
// reuse try_dual.
template <DualFn F>
bool always_dual(TESSIQ_DUAL_ARGS) {
    F(query, qlen, target, tlen, m, mat, mat_len, q, e, q2, e2, w, zdrop, end_bonus, flags, result);
    return true;
}

template <DualFn F>
nb::dict call_dual(nb::bytes query, nb::bytes target, int8_t m, std::vector<int8_t> mat, int8_t q, int8_t e,
                   int8_t q2, int8_t e2, int32_t w, int32_t zdrop, int32_t end_bonus, int32_t flags,
                   std::optional<nb::dict> init) {
    // The dereference always finds a value because always_dual returns true.
    return *try_dual<always_dual<F>>(query, target, m, std::move(mat), q, e, q2, e2, w, zdrop, end_bonus, flags,
                                     std::move(init));
}

using SpliceTry = bool (*)(TESSIQ_SPLICE_ARGS);

// A splice entry point that may decline (the split and indel shortcuts): its answer,
// or None when it leaves the call to the kernel.
template <SpliceTry F>
std::optional<nb::dict> try_splice(nb::bytes query, nb::bytes target, int8_t m, std::vector<int8_t> mat, int8_t q,
                                   int8_t e, int8_t q2, int8_t noncan, int32_t zdrop, int32_t end_bonus,
                                   int32_t junc_bonus, int32_t junc_pen, int32_t flags, std::optional<nb::bytes> junc,
                                   std::optional<nb::dict> init) {
    // Same seeding as the dual wrapper; junc is optional and validated before the GIL is released.
    DpResult r = result_from(init);
    const std::string_view qs(query.c_str(), query.size()), ts(target.c_str(), target.size());
    // Left empty without junc, so a null pointer and length 0 go to the entry point.
    std::string_view js;
    if (junc) {
        js = std::string_view(junc->c_str(), junc->size());
        // the kernel reads one entry per target base
        if (js.size() < ts.size()) raise(PyExc_ValueError, "junction array shorter than the target");
    }
    bool done;
    {
        nb::gil_scoped_release release;
        done = F(codes(qs), int32_t(qs.size()), codes(ts), int32_t(ts.size()), m, mat.data(), mat.size(), q, e, q2,
                 noncan, zdrop, end_bonus, junc_bonus, junc_pen, flags, junc ? codes(js) : nullptr, js.size(), r);
    }
    // None when the shortcut declined the call.
    if (!done) return std::nullopt;
    return result_to(r);
}

// The splice counterpart of always_dual: runs the kernel and reports completion.
template <SpliceFn F>
bool always_splice(TESSIQ_SPLICE_ARGS) {
    F(query, qlen, target, tlen, m, mat, mat_len, q, e, q2, noncan, zdrop, end_bonus, junc_bonus, junc_pen, flags,
      junc, junc_len, result);
    return true;
}

// Reuses try_splice through always_splice, so the optional always holds a value here.
template <SpliceFn F>
nb::dict call_splice(nb::bytes query, nb::bytes target, int8_t m, std::vector<int8_t> mat, int8_t q, int8_t e,
                     int8_t q2, int8_t noncan, int32_t zdrop, int32_t end_bonus, int32_t junc_bonus, int32_t junc_pen,
                     int32_t flags, std::optional<nb::bytes> junc, std::optional<nb::dict> init) {
    return *try_splice<always_splice<F>>(query, target, m, std::move(mat), q, e, q2, noncan, zdrop, end_bonus, junc_bonus,
                                  junc_pen, flags, std::move(junc), std::move(init));
}

}  // namespace

// Registers every DP variant under its own name, plus helpers for the dispatch, report, memory and
// lightweight-aligner code.
void register_testing_dp(nb::module_& m) {
    using namespace nb::literals;
// The names follow the wrapper parameter order; init, and junc for splice, default to None.
#define SINGLE_ARGS "query"_a, "target"_a, "m"_a, "mat"_a, "q"_a, "e"_a, "w"_a, "zdrop"_a, \
        "end_bonus"_a, "flags"_a, "init"_a = nb::none()
#define DUAL_ARGS "query"_a, "target"_a, "m"_a, "mat"_a, "q"_a, "e"_a, "q2"_a, "e2"_a, "w"_a, \
        "zdrop"_a, "end_bonus"_a, "flags"_a, "init"_a = nb::none()
#define SPLICE_ARGS "query"_a, "target"_a, "m"_a, "mat"_a, "q"_a, "e"_a, "q2"_a, "noncan"_a,   \
        "zdrop"_a, "end_bonus"_a, "junc_bonus"_a, "junc_pen"_a, "flags"_a, "junc"_a = nb::none(), \
        "init"_a = nb::none()
    // The undecorated name in each family is its dispatcher entry, listed with the fixed variants.
    m.def("extend_single_affine", &call_single<tessiq::extend_single_affine>, SINGLE_ARGS);
    m.def("extend_single_affine_scalar", &call_single<tessiq::extend_single_affine_scalar>, SINGLE_ARGS);
    m.def("extend_single_affine_sse2", &call_single<tessiq::extend_single_affine_sse2>, SINGLE_ARGS);
    m.def("extend_single_affine41_impl", &call_single<tessiq::extend_single_affine41_impl>, SINGLE_ARGS);
    m.def("extend_single_affine_avx2_fn", &call_single<tessiq::extend_single_affine_avx2_fn>, SINGLE_ARGS);
    m.def("extend_single_affine_avx512_fn", &call_single<tessiq::extend_single_affine_avx512_fn>, SINGLE_ARGS);

    m.def("extend_dual_affine", &call_dual<tessiq::extend_dual_affine>, DUAL_ARGS);
    m.def("extend_dual_affine_scalar", &call_dual<tessiq::extend_dual_affine_scalar>, DUAL_ARGS);
    m.def("extend_dual_affine_global", &call_dual<tessiq::extend_dual_affine_global>, DUAL_ARGS);
    // Bound through try_dual itself because this entry may decline, returning None in Python.
    m.def("extend_dual_indel", &try_dual<tessiq::extend_dual_indel>, DUAL_ARGS);
    m.def("extend_dual_affine2_impl", &call_dual<tessiq::extend_dual_affine2_impl>, DUAL_ARGS);
    m.def("extend_dual_affine41_impl", &call_dual<tessiq::extend_dual_affine41_impl>, DUAL_ARGS);
    m.def("extend_dual_affine_avx2_fn", &call_dual<tessiq::extend_dual_affine_avx2_fn>, DUAL_ARGS);
    m.def("extend_dual_affine_avx512_fn", &call_dual<tessiq::extend_dual_affine_avx512_fn>, DUAL_ARGS);

    m.def("extend_splice", &call_splice<tessiq::extend_splice>, SPLICE_ARGS);
    m.def("extend_splice_scalar", &call_splice<tessiq::extend_splice_scalar>, SPLICE_ARGS);
    m.def("extend_splice_sse2", &call_splice<tessiq::extend_splice_sse2>, SPLICE_ARGS);
    m.def("extend_splice41_impl", &call_splice<tessiq::extend_splice41_impl>, SPLICE_ARGS);
    m.def("extend_splice_avx2_fn", &call_splice<tessiq::extend_splice_avx2_fn>, SPLICE_ARGS);
    m.def("extend_splice_avx512_fn", &call_splice<tessiq::extend_splice_avx512_fn>, SPLICE_ARGS);
    // The split and indel shortcuts may decline, so they too use try_splice and can return None.
    m.def("extend_splice_split", &try_splice<tessiq::extend_splice_split>, SPLICE_ARGS);
    m.def("extend_splice_indel", &try_splice<tessiq::extend_splice_indel>, SPLICE_ARGS);
#undef SINGLE_ARGS
#undef DUAL_ARGS
#undef SPLICE_ARGS

    // The constant the kernels use as negative infinity, so tests can spot unreached cells.
    m.def("dp_neg_inf", [] { return tessiq::DP_NEG_INF; });
    m.def(
        "dp_exact_row_pos",
        [](const std::vector<int32_t>& row, int64_t st, int64_t en, bool narrow) {
            // en is inclusive and must index the row: a 4-element row accepts en up to 3 and any
            // st from 0 to en.
            if (st < 0 || st > en || en >= int64_t(row.size())) raise(PyExc_IndexError, "bad range");
            return tessiq::dp_exact_row_pos(row, st, en, narrow);
        },
        "row"_a, "st"_a, "en"_a, "narrow"_a);
    m.def(
        "dp_mismatch_report",
        [](int32_t qlen, int32_t tlen, int32_t w, int32_t zdrop, int32_t end_bonus, int32_t flags,
           std::optional<nb::dict> simd, std::optional<nb::dict> scalar) {
            // A missing dict on either side is compared as a default DpResult.
            return tessiq::dp_mismatch_report(qlen, tlen, w, zdrop, end_bonus, flags,
                                              result_from(simd), result_from(scalar));
        },
        "qlen"_a, "tlen"_a, "w"_a, "zdrop"_a, "end_bonus"_a, "flags"_a, "simd"_a, "scalar"_a);
    m.def(
        "aligned_memory",
        [](size_t size, size_t align) {
            tessiq::AlignedMemory mem(size, align);
            // The returned pointer is checked against the requested alignment before any write.
            if (reinterpret_cast<uintptr_t>(mem.data()) % align != 0) raise(PyExc_AssertionError, "block misaligned");
            std::memset(mem.data(), 0xab, size);  // the whole block is ours (the sanitizers check)
            // Reports the size and alignment the block records; the block is freed when mem leaves
            // scope.
            return std::make_tuple(mem.size(), mem.align());
        },
        "size"_a, "align"_a);
    // None when no cached scratch block exists, else its (size, align).
    m.def("dp_mem_cache", []() -> std::optional<std::tuple<size_t, size_t>> {
        const tessiq::DpCacheInfo info = tessiq::dp_mem_cache_info();
        if (!info.present) return std::nullopt;
        return std::make_tuple(info.size, info.align);
    });
    m.def("dp_mem_cache_clear", &tessiq::dp_mem_cache_clear);
    m.def("dp_checkpoint_bytes", &tessiq::dp_checkpoint_bytes);
    m.def("set_dp_checkpoint_bytes", &tessiq::dp_set_checkpoint_bytes, "bytes"_a);

    m.def(
        "lightweight_align_i16",
        [](nb::bytes query, int8_t mdim, std::vector<int8_t> mat, std::vector<nb::bytes> targets,
           int16_t gap_open, int16_t gap_extend) {
            // The matrix must hold at least mdim × mdim entries; mdim 5 needs 25.
            if (mdim <= 0 || mat.size() < size_t(mdim) * size_t(mdim))
                raise(PyExc_ValueError, "matrix too small");
            const std::string_view qs(query.c_str(), query.size());
            // The query profile is built once and reused for every target.
            tessiq::LightweightProfile prof =
                tessiq::lightweight_profile_init(codes(qs), int32_t(qs.size()), mdim, mat.data());
            std::vector<std::tuple<int32_t, int32_t, int32_t>> out;
            for (const nb::bytes& t : targets) {
                const std::string_view ts(t.c_str(), t.size());
                const tessiq::LightweightHit h = tessiq::lightweight_align_i16(
                    prof, codes(ts), int32_t(ts.size()), gap_open, gap_extend);
                // Each hit becomes (score, query_end, target_end), in target order; the GIL is
                // held for the whole loop.
                out.emplace_back(h.score, h.query_end, h.target_end);
            }
            return out;
        },
        "query"_a, "m"_a, "mat"_a, "targets"_a, "gap_open"_a, "gap_extend"_a);
}

}  // namespace tessiqpy
