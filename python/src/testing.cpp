// tessiqpy._testing: a private module that reaches core internals the public
// API does not expose, so that pytest can check them directly. Not part of
// the public interface; its functions may change with the core.
#include <chrono>

#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <nanobind/stl/optional.h>

#include <chrono>

#include "align/index.h"
#include "align/sketch.h"
#include "align/strobemer.h"
#include "align/syncmer.h"
#include "fasta/gzip.h"
#include "fasta/gzip_parallel.h"
#include "fasta/reader.h"
#include "frame.h"
#include "testing_util.h"
#include "util/thread_pool.h"

namespace tessiqpy {
namespace {

using namespace testing;

// An object whose methods hold the access guard while a Python callback
// runs, so tests can provoke every conflict.
struct GuardProbe : Guarded {};

// ---- index helpers
// Indexes travel as own-format bytes, so tests reach the core index without
// sharing the public class's C++ type across modules.
tessiq::Index index_from(nb::handle data) {
    // Loads one index from the buffer through a MemoryReader. An empty optional from load_part
    // becomes a Python ValueError. The reader's position afterwards is not checked, so any bytes
    // after the index are ignored here, unlike in index_fields.
    const std::string_view b = as_bytes(data, "data");
    tessiq::MemoryReader reader(data_of(b), b.size());
    std::optional<tessiq::Index> idx = tessiq::Index::load_part(reader);
    if (!idx) raise(PyExc_ValueError, "fewer than four bytes");
    // Moving out of the optional hands the loaded index to the caller without copying its tables.
    return std::move(*idx);
}

// save_part appends the own-format bytes to buf. The nb::bytes constructor copies them into a new
// Python object, so the result does not depend on buf after return.
nb::bytes index_to_bytes(const tessiq::Index& idx) {
    std::vector<uint8_t> buf;
    idx.save_part(buf);
    return nb::bytes(reinterpret_cast<const char*>(buf.data()), buf.size());
}

// Builds a plain dict holding every field tests compare. Each target becomes a tuple (name, len,
// offset, is_alt), with the name decoded into a str.
nb::dict index_dict(const tessiq::Index& idx) {
    nb::dict d;
    d["kmer_size"] = idx.kmer_size;
    d["window_size"] = idx.window_size;
    d["homopolymer_compressed"] = idx.homopolymer_compressed;
    d["index"] = idx.index;
    nb::list seqs;
    for (const auto& t : idx.seqs)
        seqs.append(nb::make_tuple(nb::str(t.name.data(), t.name.size()), t.len, t.offset, t.is_alt));
    d["seqs"] = seqs;
    // Each bucket of the lookup table becomes its own dict from key to value, filled through
    // for_each. Tests therefore see the contents however the bucket lays them out.
    const auto& bh = idx.lookup();
    d["bucket_bits"] = bh.bucket_bits;
    nb::list buckets;
    for (const auto& b : bh.buckets) {
        nb::dict m;
        b.for_each([&](uint64_t k, uint64_t v) { m[nb::int_(k)] = nb::int_(v); });
        buckets.append(m);
    }
    d["buckets"] = buckets;
    // The position store is read element by element, so only its size() and operator[] are used.
    // nb::cast then gets a plain vector and yields a list of ints.
    std::vector<uint64_t> records(bh.store.size());
    for (size_t i = 0; i < records.size(); ++i) records[i] = bh.store[i];
    d["positions"] = nb::cast(records);
    // The packed bases are exposed as a span, so they are copied into a vector before casting to a
    // Python list.
    const std::span<const uint32_t> bases = idx.bases();
    d["packed_seqs"] = nb::cast(std::vector<uint32_t>(bases.begin(), bases.end()));
    return d;
}

}  // namespace
}  // namespace tessiqpy

namespace tessiqpy {
// These are defined in other sources. Each adds its functions to the same _testing module when
// called during module setup.
void register_testing_chain(nb::module_& m);
void register_testing_filter(nb::module_& m);
void register_testing_map(nb::module_& m);
void register_testing_fmt(nb::module_& m);
void register_testing_dp(nb::module_& m);
void register_testing_align(nb::module_& m);
}

// Module initialisation. The main extension is imported first so that its exception class exists
// before any function here can raise.
NB_MODULE(_testing, m) {
    using namespace tessiqpy;
    // Turns off nanobind's report of instances, types or functions still alive at interpreter
    // exit, which test runs would otherwise print.
    nb::set_leak_warnings(false);
    // install_exception_translator receives the main module's FatalError class, so core errors
    // thrown here can reach Python as the same class the public API uses.
    nb::object main = nb::module_::import_("tessiqpy._tessiqpy");
    install_exception_translator(main.attr("FatalError"));

    // ---- sketching -------------------------------------------------------
    m.def("kmer_hash", [](uint64_t key, uint32_t k) { return tessiq::kmer_hash(key, k); });
    // Runs the core minimizer sketch on raw bytes. rid and is_hpc default to 0 and false, and
    // to_pairs turns each Minimizer into a pair for comparison in Python.
    m.def(
        "sketch_minimizers",
        [](nb::handle seq, uint64_t w, uint64_t k, uint32_t rid, bool is_hpc) {
            const std::string_view s = as_bytes(seq, "seq");
            std::vector<tessiq::Minimizer> out;
            tessiq::sketch_sequence_impl(data_of(s), s.size(), w, k, rid, is_hpc, out);
            return to_pairs(out);
        },
        nb::arg("seq"), nb::arg("w"), nb::arg("k"), nb::arg("rid") = 0, nb::arg("is_hpc") = false);
    m.def(
        "sketch_syncmers",
        [](nb::handle seq, uint64_t k, uint64_t s, uint32_t rid) {
            const std::string_view b = as_bytes(seq, "seq");
            std::vector<tessiq::Minimizer> out;
            tessiq::SyncmerSketcher(k, s).sketch(data_of(b), b.size(), rid, out);
            return to_pairs(out);
        },
        nb::arg("seq"), nb::arg("k"), nb::arg("s"), nb::arg("rid") = 0);
    m.def(
        "sketch_randstrobes",
        [](nb::handle seq, uint64_t k, uint64_t w_min, uint64_t w_max, uint32_t rid) {
            const std::string_view b = as_bytes(seq, "seq");
            std::vector<tessiq::Minimizer> out;
            tessiq::RandstrobeSketcher(k, w_min, w_max).sketch(data_of(b), b.size(), rid, out);
            return to_pairs(out);
        },
        nb::arg("seq"), nb::arg("k"), nb::arg("w_min"), nb::arg("w_max"), nb::arg("rid") = 0);
    // Exposed alone so tests can call the length check directly and observe any error it raises.
    m.def("check_sequence_length", [](uint64_t n) { tessiq::check_sequence_length(n); });
    // Seconds per minimizer sketch of the whole buffer, core only (no Python
    // objects), reusing one output array as the query driver does. The first
    // run warms the array and is not reported.
    m.def("sketch_timings", [](nb::handle seq, uint64_t w, uint64_t k, bool is_hpc,
                               uint64_t repeats) {
        // The loop runs repeats+1 times and drops the first timing. For repeats=3 there are four
        // runs and three reported seconds; for repeats=0 the list is empty. The returned count is
        // the minimizer total of the last run.
        const std::string_view s = as_bytes(seq, "seq");
        std::vector<tessiq::Minimizer> out;
        std::vector<double> seconds;
        {
            // The GIL is released because the loop touches only the byte view and C++ vectors,
            // never a Python object.
            nb::gil_scoped_release release;
            for (uint64_t r = 0; r <= repeats; ++r) {
                // clear() keeps the vector's capacity, so every run after the first reuses the
                // same storage, as the comment above intends.
                out.clear();
                const auto t0 = std::chrono::steady_clock::now();
                tessiq::sketch_sequence_impl(data_of(s), s.size(), w, k, 0, is_hpc, out);
                const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
                if (r > 0) seconds.push_back(dt.count());
            }
        }
        return std::make_pair(out.size(), seconds);
    });

    // ---- argument conversion ---------------------------------------------
    m.def("convert_u64", [](nb::handle v) { return as_u64(v, "value"); });
    m.def("convert_u32", [](nb::handle v) { return as_u32(v, "value"); });
    // The converted path is returned as bytes rather than str, so tests see its exact encoding
    // even when require_utf8 is false.
    m.def("convert_path", [](nb::handle p, bool require_utf8) {
        const std::string path = as_path(p, "path", require_utf8);
        return nb::bytes(path.data(), path.size());
    });
    // Echoes each converted (name, sequence) item back as two bytes objects, exposing what
    // as_pair_list accepted.
    m.def("convert_pairs", [](nb::handle seqs) {
        PairList list = as_pair_list(seqs, "seqs");
        nb::list out;
        for (const auto& [a, b] : list.items)
            out.append(nb::make_tuple(nb::bytes(a.data(), a.size()), nb::bytes(b.data(), b.size())));
        return out;
    });
    m.def("decode_name", [](nb::handle b) { return decode_name(as_bytes(b, "name")); });

    // ---- worker pool -----------------------------------------------------
    m.def("pool_threads", [] { return tessiq::ThreadPool::global().num_threads(); });
    // Squares of 0..n-1 computed on the pool; a task whose index is fail_at
    // raises a fatal error instead.
    m.def(
        "pool_map",
        [](size_t n, int64_t fail_at) {
            // The GIL is released before work starts, and no task touches Python. For n=4 the
            // result is [0, 1, 4, 9].
            nb::gil_scoped_release release;
            return tessiq::ThreadPool::global().parallel_map<uint64_t>(n, [&](size_t i) {
                // The index is cast to signed so the default fail_at of -1 never equals any index
                // and no task fails.
                if (static_cast<int64_t>(i) == fail_at)
                    throw tessiq::FatalError("task " + std::to_string(i) + " failed");
                return uint64_t{i} * i;
            });
        },
        nb::arg("n"), nb::arg("fail_at") = -1);
    // Every outer task starts its own parallel loop: sums of i*j per outer i.
    m.def("pool_nested", [](size_t outer, size_t inner) {
        // Nests parallel_map calls on the same global pool. For outer=2 and inner=3: i=0 gives 0,
        // i=1 gives 0+1+2=3, so the result is [0, 3].
        nb::gil_scoped_release release;
        auto& pool = tessiq::ThreadPool::global();
        return pool.parallel_map<uint64_t>(outer, [&](size_t i) {
            std::vector<uint64_t> parts = pool.parallel_map<uint64_t>(
                inner, [&](size_t j) { return uint64_t{i} * j; });
            uint64_t sum = 0;
            for (uint64_t p : parts) sum += p;
            return sum;
        });
    });
    // values is taken by copy; for_each changes each element through a reference, and the changed
    // copy is returned. For example, [1, 5] becomes [2, 6].
    m.def("pool_for_each", [](std::vector<uint64_t> values) {
        nb::gil_scoped_release release;
        tessiq::ThreadPool::global().for_each(values, [](uint64_t& v) { v += 1; });
        return values;
    });

    // ---- access guard ----------------------------------------------------
    nb::class_<GuardProbe>(m, "GuardProbe")
        .def(nb::init<>())
        .def("read", [](GuardProbe& p, nb::handle callback) {
            // The shared hold lasts for the whole callback, which runs with the GIL held. A
            // callback that reads or writes the same probe therefore meets the guard already
            // taken. Passing None takes and releases the hold with no call.
            SharedHold hold(p.guard);
            return callback.is_none() ? nb::none() : callback();
        }, nb::arg("callback").none())
        .def("write", [](GuardProbe& p, nb::handle callback) {
            // Same as read, but with the exclusive hold kept for the duration of the callback.
            ExclusiveHold hold(p.guard);
            return callback.is_none() ? nb::none() : callback();
        }, nb::arg("callback").none());

    // Each call adds another group of test functions to this module.
    register_testing_chain(m);
    register_testing_filter(m);
    register_testing_map(m);
    register_testing_fmt(m);
    register_testing_dp(m);
    register_testing_align(m);

    // ---- sequence files ----------------------------------------------------
    m.def("trim_newline", [](nb::handle line) { return tessiq::trim_newline(as_bytes(line, "line")); });
    m.def("utf8_lossy", [](nb::handle b) { return tessiq::utf8_lossy(as_bytes(b, "data")); });
    // Which inflater new gzip readers use; force_zlib covers the fallback
    // path on builds that have the faster one.
    m.def("inflater_name", [] { return std::string(tessiq::inflater_name()); });
    // These setters take no object, so they change settings kept by the core for later readers.
    // Tests that change them should restore the previous values.
    m.def("set_force_zlib", [](bool on) { tessiq::set_force_zlib(on); });
    m.def("set_inflate_thread", [](bool on) { tessiq::set_inflate_thread(on); });
    m.def("set_parallel_inflate", [](bool on) { tessiq::set_parallel_inflate(on); });
    m.def("set_parallel_inflate_piece", [](size_t bytes) { tessiq::set_parallel_inflate_piece(bytes); });
    // The tuple order is fixed: pieces_used, starts_rejected, fallbacks, bgzf_jobs. reset is
    // passed through to the core.
    m.def("parallel_inflate_stats", [](bool reset) {
        const tessiq::ParallelInflateStats s = tessiq::parallel_inflate_stats(reset);
        return nb::make_tuple(s.pieces_used, s.starts_rejected, s.fallbacks, s.bgzf_jobs);
    }, nb::arg("reset") = false);
    // Bytes read_fasta takes at a time.
    m.def("set_fasta_file_chunk", [](size_t bytes) { tessiq::set_fasta_file_chunk(bytes); });
    // A gzip file read the way sequence readers read regular files.
    m.def("gunzip_file", [](const std::string& path) {
        // nanobind converts the path to std::string before the GIL is dropped. out is filled
        // without the GIL and copied into bytes only after it is held again.
        std::string out;
        {
            nb::gil_scoped_release release;
            out = tessiq::gunzip_file(path);
        }
        return nb::bytes(out.data(), out.size());
    });
    m.def("gunzip", [](nb::handle data) {
        // Unlike gunzip_file, this runs with the GIL held, since the input is a view into a Python
        // object.
        const std::string out = tessiq::gunzip(as_bytes(data, "data"));
        return nb::bytes(out.data(), out.size());
    });

    // ---- index -------------------------------------------------------------
    m.def(
        "index_build",
        [](nb::handle seqs, uint64_t w, uint64_t k, bool is_hpc, uint64_t max_occ, uint64_t packed_limit,
           size_t parts) {
            // Each target's name is decoded, and its sequence stays a borrowed view into the
            // converted list. list remains in scope until after build returns.
            PairList list = as_pair_list(seqs, "seqs");
            std::vector<tessiq::TargetInput> inputs(list.items.size());
            for (size_t i = 0; i < inputs.size(); ++i) {
                inputs[i].name = decode_name(list.items[i].first);
                inputs[i].borrowed = list.items[i].second;
            }
            std::optional<tessiq::Index> idx;
            {
                nb::gil_scoped_release release;
                // Defaults mirror the Python signature: packed_limit UINT64_MAX and a single part.
                idx = tessiq::Index::build(std::move(inputs), w, k, is_hpc, max_occ, packed_limit, parts);
            }
            return index_to_bytes(*idx);
        },
        nb::arg("seqs"), nb::arg("w") = 10, nb::arg("k") = 15, nb::arg("is_hpc") = false,
        nb::arg("max_occ") = 50000, nb::arg("packed_limit") = UINT64_MAX, nb::arg("parts") = 1);
    // Bound directly to the core function, with nanobind converting the three arguments.
    m.def("build_parts", &tessiq::build_parts, nb::arg("bases"), nb::arg("w"), nb::arg("memory_limit"));
    // Every field of the index in `data` (own or foreign format), or None
    // when fewer than four bytes are given; also the bytes consumed.
    m.def("index_fields", [](nb::handle data) -> nb::object {
        // Unlike index_from, a failed load here returns None instead of raising. consumed reports
        // the reader position, so tests can check how many bytes one index took.
        const std::string_view b = as_bytes(data, "data");
        tessiq::MemoryReader reader(data_of(b), b.size());
        std::optional<tessiq::Index> idx = tessiq::Index::load_part(reader);
        if (!idx) return nb::none();
        nb::dict d = index_dict(*idx);
        d["consumed"] = reader.position();
        return d;
    });
    // Loads the index and saves it again, so tests can compare the output with the input bytes.
    m.def("index_resave", [](nb::handle data) { return index_to_bytes(index_from(data)); });
    // The index in `data` written to `path` in the mapped format.
    m.def("index_save_mapped", [](nb::handle data, const std::string& path) { index_from(data).save_mapped(path); });
    m.def("index_memory", [](nb::handle data) { return index_from(data).memory_bytes(); });
    m.def("index_positions_compact", [](nb::handle data) { return index_from(data).lookup().store.compact(); });
    // The index is reloaded from bytes on every call, and lo, hi and frac pass through unchanged.
    m.def("cal_mid_occ", [](nb::handle data, int32_t lo, int32_t hi, float frac) {
        return index_from(data).cal_mid_occ(lo, hi, frac);
    });
    // Counts are appended in the order the lookup table reports them through its callback.
    m.def("occurrence_counts", [](nb::handle data) {
        std::vector<uint32_t> out;
        index_from(data).lookup().occurrence_counts([&](uint32_t c) { out.push_back(c); });
        return out;
    });
    // Codes are widened to int so Python receives a list of numbers instead of bytes.
    m.def("get_region_nt4", [](nb::handle data, uint32_t rid, uint64_t st, uint64_t en) {
        const std::vector<uint8_t> r = index_from(data).get_region_nt4(rid, st, en);
        return std::vector<int>(r.begin(), r.end());
    });
    // Strips the sequences from a fresh copy of the index and saves it; the input bytes are left
    // as they were.
    m.def("strip_and_save", [](nb::handle data) {
        tessiq::Index idx = index_from(data);
        idx.strip_sequences();
        return index_to_bytes(idx);
    });
    m.def("unpack_nt4", [](std::vector<uint32_t> words, uint64_t start, uint64_t count) {
        // The buffer has 16 sentinel bytes of 0xEE beyond count. For count=5 it is 21 bytes long,
        // and positions 5 through 20 must still hold 0xEE afterwards, catching any write up to 16
        // bytes too far.
        std::vector<uint8_t> out(count + 16, 0xEE);
        tessiq::unpack_nt4_into(words, start, out.data(), count);
        // Bytes past `count` must stay untouched.
        for (size_t i = count; i < out.size(); ++i)
            if (out[i] != 0xEE) throw tessiq::FatalError("unpack_nt4_into wrote past count");
        // Only the first count decoded codes are returned.
        return std::vector<int>(out.begin(), out.begin() + count);
    });
    // lookup gives a hit count n and sets start. Hits are store[start] through store[start+n-1];
    // for example, n=2 and start=7 give store[7] and store[8].
    m.def("lookup", [](nb::handle data, uint64_t hash) {
        tessiq::Index idx = index_from(data);
        uint64_t start = 0;
        const uint32_t n = idx.lookup().lookup(hash, start);
        std::vector<uint64_t> out;
        for (uint32_t k = 0; k < n; ++k) out.push_back(idx.lookup().store[start + k]);
        return out;
    });
    // Inserts (key, value) pairs into one Bucket in order (with `bulk`, all
    // at once: the keys must be distinct), then returns its size, its entries
    // sorted by key and the value found for each probe.
    m.def("bucket_ops", [](std::vector<std::pair<uint64_t, uint64_t>> inserts,
                           std::vector<uint64_t> probes, size_t reserve, bool bulk) {
        // The reserve happens before any insert, so tests can check that pre-sizing does not
        // change the results.
        tessiq::Bucket b;
        b.reserve(reserve);
        if (bulk) {
            std::vector<uint64_t> kv;
            // Pairs are flattened to key, value, key, value. For [(1,10), (2,20)] kv is [1, 10, 2,
            // 20], and assign_unique gets the pair count 2, not the word count 4.
            for (const auto& [k, v] : inserts) kv.insert(kv.end(), {k, v});
            b.assign_unique(kv.data(), inserts.size());
        } else {
            for (const auto& [k, v] : inserts) b.insert(k, v);
        }
        // Every probe is also looked up in a copy, which checks the copy constructor against the
        // original.
        tessiq::Bucket copy = b;  // copies must match too
        std::vector<std::optional<uint64_t>> found;
        for (uint64_t k : probes) {
            // v and cv start at different values, so a find that reports a hit without writing its
            // output makes them differ and raises.
            uint64_t v = 0, cv = 1;
            const bool hit = b.find(k, v), chit = copy.find(k, cv);
            if (hit != chit || (hit && v != cv)) throw tessiq::FatalError("copied bucket differs");
            // Misses become None in the Python list.
            found.push_back(hit ? std::optional<uint64_t>(v) : std::nullopt);
        }
        return nb::make_tuple(b.size(), b.sorted_entries(), found);
    }, nb::arg("inserts"), nb::arg("probes"), nb::arg("reserve") = 0, nb::arg("bulk") = false);
    // Mean nanoseconds per lookup of `hashes` (repeated), in the core alone.
    m.def("lookup_ns", [](nb::handle data, std::vector<uint64_t> hashes, uint64_t repeats) {
        // The index is loaded before the clock starts, so only the lookups are timed. sink folds
        // every result into a value that is returned, so the lookups have an observed effect.
        tessiq::Index idx = index_from(data);
        const auto& bh = idx.lookup();
        uint64_t sink = 0;
        double ns = 0;
        {
        nb::gil_scoped_release release;
        const auto t0 = std::chrono::steady_clock::now();
        for (uint64_t r = 0; r < repeats; ++r)
            for (uint64_t h : hashes) {
                uint64_t start = 0;
                const uint32_t n = bh.lookup(h, start);
                sink += n ? bh.store[start] + n : 0;
            }
        ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        }
        // The elapsed time is divided by the total number of lookups, hashes.size() times repeats,
        // giving mean nanoseconds per lookup.
        return nb::make_tuple(ns / double(hashes.size() * repeats), sink);
    });
}

