#include "io/batch.h"

#include <algorithm>

#include <zlib.h>

#include "align/map.h"
#include "fasta/reader.h"
#include "io/paf.h"
#include "io/sam.h"
#include "util/thread_pool.h"

namespace tessiq::io {

namespace {

// Reads per pool hand-out: several for short reads, which would otherwise
// pay the scheduling cost one by one; long reads still spread evenly.
size_t grain_for(size_t n, const ThreadPool& pool) {
    return std::clamp<size_t>(n / (pool.num_threads() * 64), 1, 16);
}

}  // namespace

std::string map_to_text(const api::Aligner& aligner, const ReadBatch& batch, const TextOptions& opt,
                        JunctionDb* learned) {
    const size_t n = batch.size();
    ThreadPool& pool = ThreadPool::global();
    const size_t grain = grain_for(n, pool);
    const size_t chunks = (n + grain - 1) / grain;
    std::vector<std::string> parts(chunks);
    auto format = [&](std::string& out, const Query& q, const api::MapResult& r) {
        if (opt.format == TextFormat::Sam)
            append_sam(out, q, r, opt.read_group);
        else
            append_paf(out, q.name, q.seq.size(), r);
    };
    if (!learned) {
        pool.parallel_for(chunks, [&](size_t c) {
            const size_t end = std::min(n, (c + 1) * grain);
            for (size_t i = c * grain; i < end; ++i) {
                const Query q = batch.query(i);
                format(parts[c], q, aligner.map_seq_with(q.name, q.seq, opt.cs, opt.md));
            }
        });
    } else {
        // Two passes: the second maps the reads with an unaligned end again,
        // offered every intron learned so far.
        std::vector<api::MapResult> results(n);
        std::vector<std::shared_ptr<const QueryMappings>> kept(n);
        pool.parallel_for(chunks, [&](size_t c) {
            const size_t end = std::min(n, (c + 1) * grain);
            for (size_t i = c * grain; i < end; ++i) {
                const Query q = batch.query(i);
                results[i] = aligner.map_seq_keeping(q.name, q.seq, opt.cs, opt.md, kept[i]);
            }
        });
        const JunctionDb* base = learned->is_bed() && !std::get<JunctionDb::Bed>(learned->data).empty()
                                     ? learned
                                     : (aligner.junctions ? &*aligner.junctions : nullptr);
        *learned = api::learn_junctions(aligner.index, results, base);
        std::vector<size_t> again;
        for (size_t i = 0; i < n; ++i)
            if (kept[i]) again.push_back(i);
        pool.parallel_for(again.size(), [&](size_t k) {
            const size_t i = again[k];
            results[i] = aligner.realign_with_junctions(batch.query(i).seq, *kept[i], learned, opt.cs, opt.md);
            kept[i].reset();
        }, grain);
        pool.parallel_for(chunks, [&](size_t c) {
            const size_t end = std::min(n, (c + 1) * grain);
            for (size_t i = c * grain; i < end; ++i) format(parts[c], batch.query(i), results[i]);
        });
    }
    size_t total = 0;
    for (const std::string& p : parts) total += p.size();
    std::string out;
    out.reserve(total);
    for (std::string& p : parts) {
        out.append(p);
        std::string().swap(p);
    }
    return out;
}

namespace {

// The first byte of the file's text, inflated when it is gzip data (-1
// when there is none or it cannot be read).
int first_text_byte(const std::string& path) {
    gzFile f = gzopen(path.c_str(), "rb");
    if (!f) return -1;
    const int c = gzgetc(f);
    gzclose(f);
    return c;
}

}  // namespace

Index build_index(const std::string& path, Preset preset, std::optional<uint64_t> k,
                  std::optional<uint64_t> w) {
    IndexParams ip;
    api::prepare_options(preset, ip);
    if (k) ip.k = static_cast<decltype(ip.k)>(*k);
    if (w) ip.w = static_cast<decltype(ip.w)>(*w);
    // FASTQ, plain or gzip: the reads themselves (read overlaps map reads
    // against reads), as the read parser gives them.
    if (first_text_byte(path) == '@') {
        std::unique_ptr<Reader> reader = open(path, /*strict=*/true);
        Record rec;
        return Index::build(
            [&](TargetInput& out) {
                if (!reader->read_next(rec)) return false;
                out.name = std::move(rec.name);
                out.seq = std::move(rec.sequence);
                out.borrowed = {};
                return true;
            },
            ip.w, ip.k, ip.is_hpc, ~uint64_t{0}, 0);
    }
    return api::index_fasta(path, ip);
}

}  // namespace tessiq::io
