/*
 * Chooses how a gzip stream is inflated. When threads are allowed and available, the parallel
 * source is tried first; otherwise the plain source is used, wrapped by run_ahead in the threaded
 * case.
 */
#include "fasta/gzip.h"

#include <atomic>
#include <thread>

#include "fasta/gzip_parallel.h"

namespace tessiq {

namespace {
// Stored inverted so its zero default means inflate threads are on.
std::atomic<bool> no_inflate_thread{false};
}  // namespace

std::unique_ptr<ByteSource> make_gzip_source(std::unique_ptr<ByteSource> compressed,
                                             std::string prefix, bool threaded) {
    // hardware_concurrency may report 0 when unknown, which counts as no spare core.
    const bool ahead = threaded && !no_inflate_thread.load(std::memory_order_relaxed) &&
                       std::thread::hardware_concurrency() > 1;
    if (ahead && !zlib_forced())
        if (auto parallel = make_parallel_gzip_source(compressed, prefix)) return parallel;
    auto source = make_plain_gzip_source(std::move(compressed), std::move(prefix));
    if (ahead) return run_ahead(std::move(source));
    return source;
}

void set_inflate_thread(bool on) { no_inflate_thread.store(!on, std::memory_order_relaxed); }

}  // namespace tessiq
