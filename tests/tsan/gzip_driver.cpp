// Thread-sanitizer driver for gzip files inflated on several threads: the
// same file is read whole with pieces of many sizes, and readers are dropped
// with pieces still in flight. Every read must equal the text that was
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

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    const std::string text = fastq_text(3 << 20);
    const std::string path = "/tmp/tessiq_gzip_driver.fq.gz";
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        const std::string gz = gzip_bytes(text);
        std::fwrite(gz.data(), 1, gz.size(), f);
        std::fclose(f);
    }
    int bad = 0;
    for (int round = 0; round < rounds; ++round) {
        for (size_t piece : {4096u, 16384u, 65536u, 1u << 20}) {
            tessiq::set_parallel_inflate_piece(piece);
            if (tessiq::gunzip_file(path) != text) ++bad;
            auto reader = tessiq::open(path);  // dropped after one record
            tessiq::Record rec;
            reader->read_next(rec);
        }
    }
    const auto stats = tessiq::parallel_inflate_stats(false);
    std::printf("gzip_driver: %d rounds, %zu pieces inflated ahead, %s\n", rounds, stats.pieces_used,
                bad ? "MISMATCH" : "all equal");
    std::remove(path.c_str());
    return bad ? 1 : 0;
}
