// Thread-sanitizer driver for gzip files inflated on several threads: the
// same text, as one member and as BGZF members, is read whole with pieces of
// many sizes, and readers are dropped with work still in flight. Every read must equal the text that was
// compressed; ThreadSanitizer reports any data race.
// Usage: gzip_driver [rounds]
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "fasta/gzip.h"
#include "fasta/gzip_parallel.h"
#include "fasta/reader.h"

namespace {

std::string fastq_text(size_t size) {
    std::mt19937 rng(7);
    std::string out;
    for (int i = 0; out.size() < size; ++i) {
        const size_t n = 300 + rng() % 4000;
        out += "@read" + std::to_string(i) + "\n";
        for (size_t j = 0; j < n; ++j) out += "ACGT"[rng() % 4];
        out += "\n+\n";
        for (size_t j = 0; j < n; ++j) out += static_cast<char>(33 + rng() % 41);
        out += "\n";
    }
    return out;
}

std::string gzip_bytes(const std::string& text) {
    z_stream zs{};
    deflateInit2(&zs, 6, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, text.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// The same text as bgzip writes it: members of at most 64 KiB of text, each
// with its size in a BC field of its header, and the empty end member.
std::string bgzf_bytes(const std::string& text) {
    std::string out;
    const auto member = [&](const char* p, size_t n) {
        z_stream zs{};
        deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        std::string body(deflateBound(&zs, n), '\0');
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
        zs.avail_in = static_cast<uInt>(n);
        zs.next_out = reinterpret_cast<Bytef*>(body.data());
        zs.avail_out = static_cast<uInt>(body.size());
        deflate(&zs, Z_FINISH);
        body.resize(zs.total_out);
        deflateEnd(&zs);
        const size_t bsize = 18 + body.size() + 8 - 1;
        const unsigned char head[18] = {0x1F, 0x8B, 8, 4, 0, 0, 0, 0, 0, 0xFF, 6, 0, 'B', 'C', 2, 0,
                                        static_cast<unsigned char>(bsize), static_cast<unsigned char>(bsize >> 8)};
        out.append(reinterpret_cast<const char*>(head), 18);
        out += body;
        const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(p), static_cast<uInt>(n)));
        const uint32_t len = static_cast<uint32_t>(n);
        for (int i = 0; i < 4; ++i) out += static_cast<char>(crc >> (8 * i));
        for (int i = 0; i < 4; ++i) out += static_cast<char>(len >> (8 * i));
    };
    for (size_t at = 0; at < text.size(); at += 65280) member(text.data() + at, std::min<size_t>(65280, text.size() - at));
    member("", 0);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    const std::string text = fastq_text(3 << 20);
    const std::string path = "/tmp/tessiq_gzip_driver.fq.gz", bgzf = "/tmp/tessiq_gzip_driver.bgzf.gz";
    for (const auto& [name, body] : {std::pair{path, gzip_bytes(text)}, std::pair{bgzf, bgzf_bytes(text)}}) {
        FILE* f = std::fopen(name.c_str(), "wb");
        std::fwrite(body.data(), 1, body.size(), f);
        std::fclose(f);
    }
    int bad = 0;
    for (int round = 0; round < rounds; ++round) {
        for (size_t piece : {4096u, 16384u, 65536u, 1u << 20}) {
            tessiq::set_parallel_inflate_piece(piece);
            for (const std::string& name : {path, bgzf}) {
                if (tessiq::gunzip_file(name) != text) ++bad;
                auto reader = tessiq::open(name);  // dropped after one record
                tessiq::Record rec;
                reader->read_next(rec);
            }
        }
    }
    const auto stats = tessiq::parallel_inflate_stats(false);
    std::printf("gzip_driver: %d rounds, %zu pieces inflated ahead, %zu BGZF runs, %s\n", rounds,
                stats.pieces_used, stats.bgzf_jobs, bad ? "MISMATCH" : "all equal");
    std::remove(path.c_str());
    std::remove(bgzf.c_str());
    return bad ? 1 : 0;
}
