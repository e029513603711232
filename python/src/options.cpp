// The options group: the six parameter classes and MapOptions, plain value
// holders that mirror the core's MapOptions field by field (without the
// mode word).
#include <nanobind/stl/string.h>

#include "options_py.h"

#include <cmath>
#include <limits>
#include <string>

namespace tessiqpy {

namespace {

// Wraps one core record `v` with the guard from `Guarded`. The properties below read `v` under a
// shared hold and write it under an exclusive hold. No constructor is bound, so Python gets
// instances only from `make_map_options` or from a `MapOptions` sub-object getter.
template <typename T>
struct PyParams : Guarded {
    T v;
};
using PySeeding = PyParams<tessiq::SeedingParams>;
using PyChaining = PyParams<tessiq::ChainingParams>;
using PyScoring = PyParams<tessiq::ScoringParams>;
using PyAlignment = PyParams<tessiq::AlignmentParams>;
using PyFiltering = PyParams<tessiq::FilteringParams>;
using PyPairing = PyParams<tessiq::PairedEndParams>;
using PyMapOptions = PyParams<tessiq::MapOptions>;

// Gives the Python type name of the offending value for the error messages below.
const char* tp_name_of(nb::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

[[noreturn]] void not_int(const char* field, nb::handle v) {
    raise(PyExc_TypeError, std::string(field) + ": expected int, got " + tp_name_of(v));
}

// Conversions of a value written to a field, each naming the field when
// the value does not fit.
template <typename T>
T convert(nb::handle v, const char* field);

// `PyLong_Check` rejects floats, but it accepts `bool` because it is an `int` subclass, so True is
// stored as 1. A negative or too-large int makes the C API return the all-ones sentinel with an
// error set. That error is cleared and replaced by an OverflowError that names the field.
template <>
uint64_t convert<uint64_t>(nb::handle v, const char* field) {
    if (!PyLong_Check(v.ptr())) not_int(field, v);
    const unsigned long long x = PyLong_AsUnsignedLongLong(v.ptr());
    if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        raise(PyExc_OverflowError, std::string(field) + ": value out of range for an unsigned 64-bit integer");
    }
    return x;
}

// The overflow flag reports values beyond `long long` without raising. The range check also
// catches values that fit in `long long` but not in `Int`; for example, 3000000000 passes the
// first test but exceeds the `int32_t` maximum of 2147483647. Any other pending error from the
// call is re-raised unchanged.
template <typename Int>
Int signed_int(nb::handle v, const char* field, const char* what) {
    if (!PyLong_Check(v.ptr())) not_int(field, v);
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow || x < std::numeric_limits<Int>::min() || x > std::numeric_limits<Int>::max())
        raise(PyExc_OverflowError, std::string(field) + ": value out of range for a " + what);
    return static_cast<Int>(x);
}

template <>
int32_t convert<int32_t>(nb::handle v, const char* field) {
    return signed_int<int32_t>(v, field, "signed 32-bit integer");
}

template <>
int64_t convert<int64_t>(nb::handle v, const char* field) {
    return signed_int<int64_t>(v, field, "signed 64-bit integer");
}

// Accepts floats, ints and any other object that supports the number protocol. If the conversion
// to double then fails, the Python error is cleared and reported as a TypeError that names the
// field.
template <>
float convert<float>(nb::handle v, const char* field) {
    if (!PyFloat_Check(v.ptr()) && !PyLong_Check(v.ptr()) && !PyNumber_Check(v.ptr()))
        raise(PyExc_TypeError, std::string(field) + ": expected a real number, got " + tp_name_of(v));
    const double x = PyFloat_AsDouble(v.ptr());
    if (x == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        raise(PyExc_TypeError, std::string(field) + ": expected a real number, got " + tp_name_of(v));
    }
    return static_cast<float>(x);
}

// `PyBool_Check` is exact, so 0 and 1 are rejected and only True or False are accepted.
template <>
bool convert<bool>(nb::handle v, const char* field) {
    if (!PyBool_Check(v.ptr()))
        raise(PyExc_TypeError, std::string(field) + ": expected bool, got " + tp_name_of(v));
    return v.ptr() == Py_True;
}

// A read-write scalar property of a parameter class.
template <typename Cls, typename T>
void scalar(nb::class_<Cls>& cls, const char* name, T decltype(Cls::v)::*member) {
    // Binds one field of `v`, picked through the member pointer. Its C++ type selects the
    // `convert` specialisation, so one template serves every parameter class.
    cls.def_prop_rw(
        name,
        [member](const Cls& self) {
            SharedHold hold(self.guard);
            return self.v.*member;
        },
        [member, name](Cls& self, nb::handle value) {
            // The value is converted before the exclusive hold is taken, so a conversion that
            // fails (or runs Python code) leaves the field untouched and never holds the guard.
            const T x = convert<T>(value, name);
            ExclusiveHold hold(self.guard);
            self.v.*member = x;
        });
}

// A sub-object property of MapOptions: reads give a copy, writes copy in.
template <typename Sub, typename T>
void sub_object(nb::class_<PyMapOptions>& cls, const char* name, T tessiq::MapOptions::*member) {
    // The getter allocates a new wrapper that Python owns, holding a copy of the sub-record.
    // Changes to it reach the options only once it is assigned back through the setter.
    cls.def_prop_rw(
        name,
        [member](const PyMapOptions& self) {
            SharedHold hold(self.guard);
            Sub* copy = new Sub;
            copy->v = self.v.*member;
            return nb::cast(copy, nb::rv_policy::take_ownership);
        },
        [member, name](PyMapOptions& self, nb::handle value) {
            // A wrong type gets a TypeError naming both the expected class and the type actually
            // received.
            if (!nb::isinstance<Sub>(value))
                raise(PyExc_TypeError, std::string(name) + ": expected " +
                                           nb::cast<std::string>(nb::type<Sub>().attr("__name__")) + ", got " +
                                           tp_name_of(value));
            const Sub& sub = nb::cast<const Sub&>(value);
            T copy;
            {
                // The source is copied under its own shared hold, which is released before this
                // object's exclusive hold is taken, so the two guards are never held at the same
                // time.
                SharedHold hold(sub.guard);
                copy = sub.v;
            }
            ExclusiveHold hold(self.guard);
            self.v.*member = copy;
        });
}

}  // namespace

// The mode word is cleared so that Python never sees the core's flags.
nb::object make_map_options(const tessiq::MapOptions& options) {
    PyMapOptions* o = new PyMapOptions;
    o->v = options;
    o->v.flags = 0;
    return nb::cast(o, nb::rv_policy::take_ownership);
}

bool is_map_options(nb::handle obj) { return nb::isinstance<PyMapOptions>(obj); }

// Returns a copy taken under the shared hold. Its flags are reset to 0, as the header promises,
// whatever they held before.
tessiq::MapOptions read_map_options(nb::handle obj) {
    const PyMapOptions& o = nb::cast<const PyMapOptions&>(obj);
    SharedHold hold(o.guard);
    tessiq::MapOptions v = o.v;
    v.flags = 0;
    return v;
}

// This shared docstring is attached to each of the six parameter classes.
const char* const OPTIONS_COPY_DOC =
    "A sub-object read from `MapOptions` (``o.chaining``) is a copy, and so\n"
    "is `Aligner.options`: change the copy, assign it back, then assign the\n"
    "options to the aligner:\n\n"
    "    o = aligner.options\n"
    "    ch = o.chaining\n"
    "    ch.min_chain_score = 100\n"
    "    o.chaining = ch\n"
    "    aligner.options = o\n\n"
    "Assigning the options while a batch runs on the aligner (in another\n"
    "thread) raises RuntimeError \"Already borrowed\".";

// Registers each class as its own group member. The six parameter classes come before
// `MapOptions`, whose properties hand out and accept instances of them.
void register_options(nb::module_& m) {
    Group group(m, /*report_failures=*/false);
    group.add("SeedingParams", [](nb::module_& m) {
        nb::class_<PySeeding> c(m, "SeedingParams", OPTIONS_COPY_DOC);
        scalar(c, "mid_occ", &tessiq::SeedingParams::mid_occ);
        scalar(c, "max_occ", &tessiq::SeedingParams::max_occ);
        scalar(c, "max_max_occ", &tessiq::SeedingParams::max_max_occ);
        scalar(c, "occ_dist", &tessiq::SeedingParams::occ_dist);
        scalar(c, "q_occ_frac", &tessiq::SeedingParams::q_occ_frac);
        scalar(c, "min_mid_occ", &tessiq::SeedingParams::min_mid_occ);
        scalar(c, "max_mid_occ", &tessiq::SeedingParams::max_mid_occ);
    });
    group.add("ChainingParams", [](nb::module_& m) {
        using P = tessiq::ChainingParams;
        nb::class_<PyChaining> c(m, "ChainingParams", OPTIONS_COPY_DOC);
        scalar(c, "min_cnt", &P::min_cnt);
        scalar(c, "min_chain_score", &P::min_chain_score);
        scalar(c, "max_gap", &P::max_gap);
        scalar(c, "max_gap_ref", &P::max_gap_ref);
        scalar(c, "max_dist_x", &P::max_dist_x);
        scalar(c, "max_dist_y", &P::max_dist_y);
        scalar(c, "bandwidth", &P::bandwidth);
        scalar(c, "bandwidth_long", &P::bandwidth_long);
        scalar(c, "max_chain_skip", &P::max_chain_skip);
        scalar(c, "max_chain_iter", &P::max_chain_iter);
        scalar(c, "chn_pen_gap", &P::chn_pen_gap);
        scalar(c, "chn_pen_skip", &P::chn_pen_skip);
        scalar(c, "chain_gap_scale", &P::chain_gap_scale);
        scalar(c, "rmq_rescue_size", &P::rmq_rescue_size);
        scalar(c, "rmq_rescue_ratio", &P::rmq_rescue_ratio);
        scalar(c, "rmq_inner_dist", &P::rmq_inner_dist);
        scalar(c, "rmq_size_cap", &P::rmq_size_cap);
    });
    group.add("ScoringParams", [](nb::module_& m) {
        using P = tessiq::ScoringParams;
        nb::class_<PyScoring> c(m, "ScoringParams", OPTIONS_COPY_DOC);
        scalar(c, "match_score", &P::match_score);
        scalar(c, "mismatch_penalty", &P::mismatch_penalty);
        scalar(c, "gap_open", &P::gap_open);
        scalar(c, "gap_extend", &P::gap_extend);
        scalar(c, "gap_open2", &P::gap_open2);
        scalar(c, "gap_extend2", &P::gap_extend2);
        scalar(c, "transition", &P::transition);
        scalar(c, "ambig_penalty", &P::ambig_penalty);
        scalar(c, "noncanon_penalty", &P::noncanon_penalty);
        scalar(c, "junc_bonus", &P::junc_bonus);
        scalar(c, "junc_pen", &P::junc_pen);
    });
    group.add("AlignmentParams", [](nb::module_& m) {
        using P = tessiq::AlignmentParams;
        nb::class_<PyAlignment> c(m, "AlignmentParams", OPTIONS_COPY_DOC);
        scalar(c, "zdrop", &P::zdrop);
        scalar(c, "zdrop_inv", &P::zdrop_inv);
        scalar(c, "end_bonus", &P::end_bonus);
        scalar(c, "max_sw_mat", &P::max_sw_mat);
        scalar(c, "min_dp_max", &P::min_dp_max);
        scalar(c, "min_dp_len", &P::min_dp_len);
        scalar(c, "anchor_ext_len", &P::anchor_ext_len);
        scalar(c, "anchor_ext_shift", &P::anchor_ext_shift);
        scalar(c, "max_clip_ratio", &P::max_clip_ratio);
    });
    group.add("FilteringParams", [](nb::module_& m) {
        using P = tessiq::FilteringParams;
        nb::class_<PyFiltering> c(m, "FilteringParams", OPTIONS_COPY_DOC);
        scalar(c, "best_n", &P::best_n);
        scalar(c, "pri_ratio", &P::pri_ratio);
        scalar(c, "mask_level", &P::mask_level);
        scalar(c, "mask_len", &P::mask_len);
        scalar(c, "is_splice", &P::is_splice);
        scalar(c, "alt_drop", &P::alt_drop);
        scalar(c, "seed", &P::seed);
        scalar(c, "chain_skip_scale", &P::chain_skip_scale);
        scalar(c, "max_qlen", &P::max_qlen);
        scalar(c, "jump_min_match", &P::jump_min_match);
    });
    group.add("PairedEndParams", [](nb::module_& m) {
        using P = tessiq::PairedEndParams;
        nb::class_<PyPairing> c(m, "PairedEndParams", OPTIONS_COPY_DOC);
        scalar(c, "max_frag_len", &P::max_frag_len);
        scalar(c, "pe_ori", &P::pe_ori);
        scalar(c, "pe_bonus", &P::pe_bonus);
    });
    group.add("MapOptions", [](nb::module_& m) {
        using P = tessiq::MapOptions;
        // Only the six sub-objects and `mini_batch_size` are exposed; there is no property for
        // `flags`.
        nb::class_<PyMapOptions> c(m, "MapOptions", "");
        sub_object<PySeeding>(c, "seeding", &P::seeding);
        sub_object<PyChaining>(c, "chaining", &P::chaining);
        sub_object<PyScoring>(c, "scoring", &P::scoring);
        sub_object<PyAlignment>(c, "alignment", &P::alignment);
        sub_object<PyFiltering>(c, "filtering", &P::filtering);
        sub_object<PyPairing>(c, "pairing", &P::pairing);
        // This is the only direct scalar field on `MapOptions`; every other setting lives in a
        // sub-object.
        scalar(c, "mini_batch_size", &P::mini_batch_size);
    });
}

}  // namespace tessiqpy
