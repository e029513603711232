// Thread-sanitizer driver: one core aligner maps the same queries from many
// threads at once (directly and through the shared worker pool, as the
// Python map and map_batch do) while other threads read its index (names,
// bases, seed lookups), copy its options and make new aligners from it. Every result must equal the
// single-threaded one; then indexes are built from a target source. ThreadSanitizer reports any data
// race.
// Usage: map_driver [rounds]
#include <atomic>
#include <cstdio>
#include <thread>

#include "../fuzz/map_common.h"
#include "io/batch.h"
#include "util/thread_pool.h"

using namespace fuzzmap;

namespace {

struct Key {
    uint64_t tid, ts, te, qs, qe;
    int strand, mapq, score;
    std::string cigar, cs, md;
    bool operator==(const Key&) const = default;
};

std::vector<Key> keys(const std::vector<Mapping>& ms) {
    std::vector<Key> out;
    for (const Mapping& m : ms)
        out.push_back({m.target_id, m.target_start, m.target_end, m.query_start, m.query_end, m.strand, m.mapq,
                       m.score, m.cigar ? tessiq::fmt_cigar(*m.cigar, true) : "", m.cs.value_or(""), m.md.value_or("")});
    return out;
}

std::vector<std::string> make_queries() {
    const auto& t = reference().targets;
    const std::string& c1 = t[0].second;
    std::vector<std::string> q = {
        c1.substr(1000, 2000),
        revcomp(c1.substr(5000, 1500)),
        c1.substr(3600, 400) + c1.substr(4502, 698) + c1.substr(5702, 500),  // spliced
        c1.substr(19000, 1500) + revcomp(c1.substr(20500, 800)) + c1.substr(21300, 1200),  // inversion
        c1.substr(7000, 3000) + t[1].second.substr(500, 2000),  // chimera
        c1.substr(2100, 150),
        std::string(500, 'A') + c1.substr(14000, 800),
        "NNNNacgtacgtxx" + c1.substr(9000, 600),
    };
    return q;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    Aligners all;
    const std::vector<std::string> queries = make_queries();
    int failures = 0;
    // One preset per kernel family keeps the run short.
    for (size_t p : {size_t{0}, size_t{3}, size_t{4}, size_t{6}}) {
        const Aligner& a = *all.with_junctions[p];
        std::vector<std::vector<Key>> expected;
        for (const std::string& q : queries) {
            auto ms = a.map_seq_with("q", q, true, true);
            check_mappings(a, q, ms);
            expected.push_back(keys(ms));
        }
        std::atomic<bool> done{false};
        std::atomic<int> bad{0};
        std::atomic<uint64_t> reads{0};
        std::vector<std::thread> threads;
        for (int k = 0; k < 4; ++k) {
            threads.emplace_back([&, k] {
                for (int r = 0; r < rounds; ++r)
                    for (size_t i = 0; i < queries.size(); ++i) {
                        const size_t j = (i + k) % queries.size();
                        if (keys(a.map_seq_with("q", queries[j], true, true)) != expected[j]) ++bad;
                    }
            });
        }
        // Batch mapping on the shared pool, as map_batch does.
        threads.emplace_back([&] {
            for (int r = 0; r < rounds; ++r) {
                std::vector<std::vector<Mapping>> res(queries.size() * 2);
                tessiq::ThreadPool::global().parallel_for(res.size(), [&](size_t i) {
                    res[i] = a.map_seq_with("q", queries[i % queries.size()], true, true);
                });
                for (size_t i = 0; i < res.size(); ++i)
                    if (keys(res[i]) != expected[i % queries.size()]) ++bad;
            }
        });
        // The batch driver, with introns learned from the batch:
        // one read's result then depends on the others, but not on timing.
        threads.emplace_back([&] {
            std::vector<std::pair<std::string_view, std::string_view>> batch;
            for (const std::string& q : queries) batch.emplace_back("q", q);
            const std::vector<tessiq::api::MapResult> first = tessiq::io::map_results(a, batch, true);
            for (int r = 0; r < rounds; ++r) {
                const std::vector<tessiq::api::MapResult> again = tessiq::io::map_results(a, batch, true);
                for (size_t i = 0; i < again.size(); ++i)
                    if (keys(again[i]) != keys(first[i])) ++bad;
            }
        });
        // Aligners made meanwhile from a copy of the index: each applies its
        // preset, which switches the process-wide kernel level under the
        // running mappings (every level gives the same results).
        threads.emplace_back([&] {
            for (int r = 0; r < rounds; ++r) {
                tessiq::Index copy = a.index;
                Aligner b = Aligner::from_loaded_index(std::move(copy), PRESETS[(p + 3 * r) % N_PRESETS]);
                Aligner same = Aligner::from_loaded_index(tessiq::Index(a.index), PRESETS[p]);
                same.junctions = a.junctions;
                same.options = a.options;
                if (keys(same.map_seq_with("q", queries[r % queries.size()], true, true)) !=
                    expected[r % queries.size()])
                    ++bad;
                (void)b;
            }
        });
        // Readers of the index and the options.
        for (int k = 0; k < 2; ++k) {
            threads.emplace_back([&] {
                while (!done.load()) {
                    uint64_t sink = 0;
                    for (const auto& t : a.index.seqs) sink += t.name.size() + t.len;
                    std::vector<uint8_t> bases = a.index.get_region_nt4(0, 1000, 3000);
                    for (uint8_t c : bases) sink += c;
                    const tessiq::BucketHashLookup& bh = a.index.lookup();
                    uint64_t v = 0;
                    for (size_t b = 0; b < bh.buckets.size() && b < 64; ++b) bh.buckets[b].find(b * 7919, v);
                    const tessiq::MapOptions copy = a.options;
                    sink += copy.scoring.match_score + v;
                    reads.fetch_add(sink ? 1 : 1);
                }
            });
        }
        for (size_t k = 0; k < threads.size() - 2; ++k) threads[k].join();
        done = true;
        threads[threads.size() - 2].join();
        threads.back().join();
        std::printf("preset %s: %d mismatching results, %llu index/option reads\n",
                    tessiq::preset_name(PRESETS[p]), bad.load(), (unsigned long long)reads.load());
        failures += bad.load();
    }
    // An index built from a target source (as from a FASTA file: targets
    // are sketched while the next are handed out) equals the in-memory build.
    for (int r = 0; r < rounds; ++r) {
        const auto& ts = reference().targets;
        size_t i = 0;
        tessiq::Index streamed = tessiq::Index::build(
            [&](tessiq::TargetInput& out) {
                if (i == ts.size()) return false;
                out = {ts[i].first, ts[i].second, {}};
                ++i;
                return true;
            },
            5, 11, false, ~0ull);
        std::vector<tessiq::TargetInput> in;
        for (const auto& [n, s] : ts) in.push_back({n, s, {}});
        const tessiq::Index direct = tessiq::Index::build(std::move(in), 5, 11, false, ~0ull);
        std::vector<uint8_t> a, b;
        streamed.save_part(a);
        direct.save_part(b);
        if (a != b) ++failures;
    }
    std::printf("streamed index build: %s\n", failures ? "differs or earlier failures" : "same");
    std::printf("%s\n", failures ? "FAILED" : "OK");
    return failures ? 1 : 0;
}
