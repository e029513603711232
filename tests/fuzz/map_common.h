// Shared by the mapping fuzz targets and the thread-sanitizer driver: a small
// fixed reference (two targets with repeats, an inverted copy, a homopolymer,
// an N run), one core aligner per preset (with and without annotated
// introns), a byte program that builds a query from fuzz input, and checks
// that every reported mapping is consistent with the query and the
// reference (coordinates in range, CIGAR spans, cs spelled over the target
// gives the query, MD with the CIGAR gives the target back).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/aligner.h"

namespace fuzzmap {

using tessiq::Preset;
using tessiq::api::Aligner;
using tessiq::api::Mapping;

inline constexpr Preset PRESETS[] = {Preset::MapOnt, Preset::MapPb,    Preset::MapHifi,
                                     Preset::Sr,     Preset::Splice,   Preset::SpliceSr,
                                     Preset::Asm5,   Preset::Asm10,    Preset::Asm20};
inline constexpr size_t N_PRESETS = sizeof(PRESETS) / sizeof(PRESETS[0]);
inline constexpr size_t MAX_QUERY = 400000;

[[noreturn]] inline void fail(const char* what, const Mapping* m = nullptr) {
    std::fprintf(stderr, "mapping check failed: %s\n", what);
    if (m)
        std::fprintf(stderr, "  target %llu [%llu,%llu) query [%llu,%llu) strand %d cigar %s\n",
                     (unsigned long long)m->target_id, (unsigned long long)m->target_start,
                     (unsigned long long)m->target_end, (unsigned long long)m->query_start,
                     (unsigned long long)m->query_end, m->strand, m->cigar ? tessiq::fmt_cigar(*m->cigar, true).c_str() : "-");
    std::abort();
}

inline uint64_t next(uint64_t& s) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return s >> 33;
}

inline char comp(char c) {
    switch (c) {
        case 'A': return 'T';
        case 'C': return 'G';
        case 'G': return 'C';
        case 'T': return 'A';
        default: return 'N';
    }
}

inline std::string revcomp(std::string_view s) {
    std::string r(s.rbegin(), s.rend());
    for (char& c : r) c = comp(c);
    return r;
}

// Upper-case ACGT; every other byte is N, as the core reads it.
inline std::string normalized(std::string_view s) {
    std::string r(s);
    for (char& c : r) {
        const uint32_t code = tessiq::NT4_TABLE[static_cast<unsigned char>(c)];
        c = "ACGTN"[code < 4 ? code : 4];
    }
    return r;
}

struct Reference {
    std::vector<std::pair<std::string, std::string>> targets;
    std::string bed_path;

    Reference() {
        uint64_t s = 12345;
        auto random_bases = [&](size_t n) {
            std::string r(n, 'A');
            for (char& c : r) c = "ACGT"[next(s) & 3];
            return r;
        };
        std::string chr1 = random_bases(24000);
        chr1.replace(8000, 1500, chr1.substr(2000, 1500));             // a repeat
        chr1.replace(12000, 1500, revcomp(chr1.substr(2000, 1500)));   // and its inverted copy
        chr1.replace(15000, 300, std::string(300, 'A'));               // a homopolymer
        chr1.replace(16000, 400, std::string(100, 'N') + std::string(300, 'N'));  // an N run
        for (int i = 0; i < 60; ++i) chr1.replace(18000 + 7 * i, 7, "CAGCAGT");    // a tandem repeat
        // Canonical GT..AG introns for the splice presets.
        for (size_t a : {4000u, 5200u, 6500u}) {
            chr1.replace(a, 2, "GT");
            chr1.replace(a + 500, 2, "AG");
        }
        std::string chr2 = random_bases(9000);
        chr2.replace(3000, 2000, revcomp(chr1.substr(20000, 2000)));
        targets = {{"chr1", chr1}, {"chr2", chr2}, {"tiny", random_bases(40)}};
        char tmpl[] = "/tmp/tessiq-fuzz-bedXXXXXX";
        const int fd = mkstemp(tmpl);
        if (fd < 0) std::abort();
        const std::string bed =
            "chr1\t4000\t4502\tj1\t0\t+\n"
            "chr1\t5200\t5702\tj2\t0\t+\n"
            "chr1\t6500\t7002\tj3\t0\t-\n"
            "chr1\t1000\t9000\ttx\t0\t+\t1000\t9000\t0\t3\t100,200,300,\t0,4000,7700,\n"
            "chr2\t100\t400\tj4\t0\t-\n";
        if (write(fd, bed.data(), bed.size()) != static_cast<ssize_t>(bed.size())) std::abort();
        close(fd);
        bed_path = tmpl;
    }
    ~Reference() { unlink(bed_path.c_str()); }
};

inline const Reference& reference() {
    static const Reference ref;
    return ref;
}

// One aligner per preset, built with the preset's index parameters; the
// second of each pair has the introns of the BED file loaded.
struct Aligners {
    std::vector<std::unique_ptr<Aligner>> plain, with_junctions;

    Aligners() {
        for (Preset p : PRESETS) {
            for (int j = 0; j < 2; ++j) {
                tessiq::IndexParams ip;
                (void)tessiq::api::prepare_options(p, ip);
                std::vector<tessiq::TargetInput> in;
                for (const auto& [n, s] : reference().targets) in.push_back({n, s, {}});
                auto a = std::make_unique<Aligner>(
                    Aligner::from_loaded_index(tessiq::Index::build(std::move(in), ip.w, ip.k, ip.is_hpc, ~0ull), p));
                if (j) a->load_junctions_bed(reference().bed_path);
                (j ? with_junctions : plain).push_back(std::move(a));
            }
        }
    }
};

// The length cap of a query: most inputs stay short so that the fuzzer keeps
// its pace; one in eight may reach tens or hundreds of kilobases.
// FUZZ_MAX_QUERY lowers the largest cap, for runs that want many short
// executions rather than a few long ones.
inline size_t length_cap(uint8_t b) {
    static constexpr size_t CAPS[8] = {300, 300, 1000, 1000, 2000, 6000, 40000, MAX_QUERY};
    static const size_t limit = [] {
        const char* v = std::getenv("FUZZ_MAX_QUERY");
        return v && std::atol(v) > 0 ? std::min<size_t>(std::atol(v), MAX_QUERY) : MAX_QUERY;
    }();
    return std::min(CAPS[b & 7], limit);
}

// Builds a query from a byte program; every op reads what it needs and
// stops at the end of the input or at `cap` bases. Long queries come from
// runs and copies.
inline std::string build_query(const uint8_t* d, size_t n, size_t cap = MAX_QUERY) {
    const auto& tg = reference().targets;
    std::string q;
    size_t i = 0;
    auto byte = [&]() -> uint32_t { return i < n ? d[i++] : 0; };
    auto word = [&]() -> uint32_t { uint32_t a = byte(); return a | byte() << 8; };
    while (i < n && q.size() < cap) {
        const uint32_t op = byte();
        switch (op & 7) {
            case 0: {  // literal bytes, any value
                const size_t len = std::min<size_t>(byte(), n - i);
                q.append(reinterpret_cast<const char*>(d + i), len);
                i += len;
                break;
            }
            case 1:
            case 2: {  // a slice of a target, forward or reverse complement
                const auto& t = tg[(op >> 3) % tg.size()].second;
                const size_t a = word() % t.size();
                const size_t len = std::min<size_t>(word() * size_t{4}, t.size() - a);
                q += (op & 7) == 1 ? t.substr(a, len) : revcomp(t.substr(a, len));
                break;
            }
            case 3: {  // a run of one byte (homopolymers, N runs, junk)
                const char c = static_cast<char>(byte());
                q.append(std::min<size_t>(word() * size_t{(op >> 3) + 1}, cap - q.size()), c);
                break;
            }
            case 4: {  // repeat the tail of the query
                const size_t tail = std::min<size_t>(q.size(), 1 + word() % 4096);
                const std::string unit = q.substr(q.size() - tail);
                for (uint32_t r = byte(); r > 0 && q.size() + unit.size() <= cap; --r) q += unit;
                break;
            }
            case 5: {  // lower-case a stretch
                const size_t a = q.empty() ? 0 : word() % q.size();
                const size_t len = std::min<size_t>(word(), q.size() - a);
                for (size_t k = a; k < a + len; ++k)
                    if (q[k] >= 'A' && q[k] <= 'Z') q[k] = static_cast<char>(q[k] + 32);
                break;
            }
            case 6: {  // point edits: substitute, insert or delete one base
                if (q.empty()) break;
                const size_t at = word() % q.size();
                const uint32_t what = byte();
                if (what < 128) q[at] = "ACGTN"[what % 5];
                else if (what < 192) q.insert(q.begin() + at, "ACGT"[what & 3]);
                else q.erase(q.begin() + at);
                break;
            }
            case 7: {  // sprinkle substitutions at a rate, seeded
                uint64_t s = byte();
                const uint32_t rate = 1 + (op >> 3);
                for (char& c : q)
                    if (next(s) % 100 < rate) c = "ACGT"[next(s) & 3];
                break;
            }
        }
    }
    if (q.size() > cap) q.resize(cap);
    return q;
}

// Checks one call's mappings against the query and the reference.
inline void check_mappings(const Aligner& a, std::string_view query, const std::vector<Mapping>& ms) {
    const auto& tg = reference().targets;
    const std::string nq = normalized(query);
    for (const Mapping& m : ms) {
        if (m.target_id >= tg.size()) fail("target id", &m);
        const std::string& t = tg[m.target_id].second;
        if (m.target_len != t.size() || *m.target_name != tg[m.target_id].first) fail("target", &m);
        if (!(m.target_start <= m.target_end && m.target_end <= t.size())) fail("target range", &m);
        if (!(m.query_start <= m.query_end && m.query_end <= query.size())) fail("query range", &m);
        if (m.strand > 1 || m.mapq < 0 || m.mapq > 255) fail("strand or mapq", &m);
        if (!m.cigar) continue;
        // Spans of the CIGAR.
        uint64_t qs = 0, ts = 0;
        for (const auto& e : *m.cigar) {
            switch (e.op) {
                case 'M': case '=': case 'X':
                    qs += e.len, ts += e.len; break;
                case 'I': qs += e.len; break;
                case 'D': case 'N': ts += e.len; break;
                default: fail("clip inside the CIGAR", &m);
            }
        }
        if (qs != m.query_end - m.query_start || ts != m.target_end - m.target_start) fail("CIGAR spans", &m);
        std::string qa = nq.substr(m.query_start, m.query_end - m.query_start);
        if (m.strand) qa = revcomp(qa);
        const std::string_view ta(t.data() + m.target_start, ts);
        if (m.cs) {
            // Replay: ":n" copies target bases, "*xy" is y, "+s" inserts s,
            // "-s" and "~xxNNyy" skip target bases.
            std::string spelled;
            size_t ti = 0;
            const std::string& cs = *m.cs;
            for (size_t k = 0; k < cs.size();) {
                const char c = cs[k++];
                auto number = [&]() { size_t v = 0; while (k < cs.size() && cs[k] >= '0' && cs[k] <= '9') v = v * 10 + (cs[k++] - '0'); return v; };
                auto letters = [&]() { size_t b = k; while (k < cs.size() && cs[k] >= 'a' && cs[k] <= 'z') ++k; return std::string(cs, b, k - b); };
                if (c == ':') {
                    const size_t v = number();
                    if (ti + v > ta.size()) fail("cs past the target", &m);
                    spelled.append(ta.substr(ti, v));
                    ti += v;
                } else if (c == '*') {
                    if (k + 2 > cs.size()) fail("cs substitution", &m);
                    spelled += static_cast<char>(cs[k + 1] - 32);
                    k += 2, ti += 1;
                } else if (c == '+') {
                    std::string s = letters();
                    for (char& x : s) x = static_cast<char>(x - 32);
                    spelled += s;
                } else if (c == '-') {
                    ti += letters().size();
                } else if (c == '~') {
                    k += 2;
                    ti += number();
                    k += 2;
                } else {
                    fail("cs character", &m);
                }
            }
            if (ti != ta.size() || spelled != qa) fail("cs does not spell the query over the target", &m);
        }
        if (m.md) {
            // MD and the CIGAR give the target back over aligned and deleted
            // bases (introns are not in MD).
            std::string expect, got;
            size_t qi = 0, ti = 0;
            for (const auto& e : *m.cigar) {
                const auto op = e.op;
                if (op == 'I') qi += e.len;
                else if (op == 'N') ti += e.len;
                else if (op == 'D') expect.append(ta.substr(ti, e.len)), ti += e.len;
                else {
                    expect.append(ta.substr(ti, e.len));
                    for (uint32_t k = 0; k < e.len; ++k) got += qa[qi + k];  // placeholders, fixed below
                    qi += e.len, ti += e.len;
                }
            }
            // Rebuild from MD: digits keep the query base, letters replace it,
            // ^letters are deletions (inserted in order).
            std::string rebuilt;
            size_t gi = 0;
            const std::string& md = *m.md;
            for (size_t k = 0; k < md.size();) {
                if (md[k] >= '0' && md[k] <= '9') {
                    size_t v = 0;
                    while (k < md.size() && md[k] >= '0' && md[k] <= '9') v = v * 10 + (md[k++] - '0');
                    if (gi + v > got.size()) fail("MD past the alignment", &m);
                    rebuilt.append(got, gi, v);
                    gi += v;
                } else if (md[k] == '^') {
                    ++k;
                    while (k < md.size() && md[k] >= 'A' && md[k] <= 'Z') rebuilt += md[k++];
                } else if (md[k] >= 'A' && md[k] <= 'Z') {
                    rebuilt += md[k++];
                    ++gi;
                } else {
                    fail("MD character", &m);
                }
            }
            if (gi != got.size() || rebuilt != expect) fail("MD does not give the target back", &m);
        }
    }
    (void)a;
}

}  // namespace fuzzmap
