#include "fasta/gzip_parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "fasta/deflate_scan.h"
#include "fasta/gzip_stream.h"
#include "fasta/gzip_members.h"
#include "util/no_init.h"

#ifdef TESSIQ_HAVE_ISAL
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#endif

namespace tessiq {

namespace {

std::atomic<size_t> piece_bytes{size_t{4} << 20};
std::atomic<bool> parallel_on{true};
std::atomic<size_t> stat_used{0}, stat_rejected{0}, stat_fallbacks{0};

}  // namespace

void set_parallel_inflate_piece(size_t bytes) {
    piece_bytes.store(std::max<size_t>(bytes, 4096), std::memory_order_relaxed);
}
void set_parallel_inflate(bool on) { parallel_on.store(on, std::memory_order_relaxed); }

ParallelInflateStats parallel_inflate_stats(bool reset) {
    ParallelInflateStats s;
    s.pieces_used = reset ? stat_used.exchange(0) : stat_used.load();
    s.starts_rejected = reset ? stat_rejected.exchange(0) : stat_rejected.load();
    s.fallbacks = reset ? stat_fallbacks.exchange(0) : stat_fallbacks.load();
#ifdef TESSIQ_HAVE_ISAL
    s.bgzf_jobs = bgzf_jobs(reset);
#endif
    return s;
}

#ifndef TESSIQ_HAVE_ISAL

std::unique_ptr<ByteSource> make_parallel_gzip_source(std::unique_ptr<ByteSource>&, std::string&) {
    return nullptr;
}

#else

namespace {

using Bytes = std::vector<uint8_t>;

// Compressed input is read into blocks of megabytes: no point clearing them
// first.
using BlockBytes = std::vector<uint8_t, NoInit<uint8_t>>;
using Block = std::shared_ptr<const BlockBytes>;

constexpr size_t WINDOW = 32768;
// Output a twin inflater may produce before its stand-in bytes must have
// died out; past it the piece is not worth finishing ahead.
constexpr size_t TWIN_BUDGET = size_t{4} << 20;
constexpr size_t TWIN_PATIENCE = size_t{1} << 20;
constexpr size_t TWIN_STEP = size_t{64} << 10;
constexpr size_t SOLO_STEP = size_t{1} << 20;
constexpr size_t OUTPUT_RATIO = 16;  // times the compressed bytes of a block
constexpr size_t MIN_OUTPUT_LIMIT = size_t{16} << 20;
constexpr size_t TRIAL_OUTPUT = size_t{64} << 10;

// Two stand-in histories that differ at every position and together name
// it: position p holds p's low byte in the first and that byte xor
// (1 + p's high bits) in the second. A byte that comes out the same from
// both is real; one that differs names the history position it copies.
struct StandIns {
    uint8_t first[WINDOW];
    uint8_t second[WINDOW];
    StandIns() {
        for (size_t p = 0; p < WINDOW; ++p) {
            first[p] = static_cast<uint8_t>(p);
            second[p] = static_cast<uint8_t>(first[p] ^ (1 + (p >> 8)));
        }
    }
};

const StandIns& stand_ins() {
    static const StandIns s;
    return s;
}

// ---- inflaters -------------------------------------------------------------------

// A raw deflate inflater started at a block header with a given history.
class RawInflater {
public:
    RawInflater() : st_(std::make_unique<inflate_state>()) {}
    inflate_state& s() { return *st_; }
    void start(const uint8_t* history, size_t len) {
        isal_inflate_init(st_.get());
        st_->crc_flag = ISAL_DEFLATE;
        if (len > 0) isal_inflate_set_dict(st_.get(), const_cast<uint8_t*>(history), static_cast<uint32_t>(len));
    }
    // Everything fed so far is used up and the inflater stands between two
    // blocks: where it stopped is where a block starts.
    bool between_blocks() const {
        const inflate_state& s = *st_;
        return (s.block_state == ISAL_BLOCK_NEW_HDR || s.block_state == ISAL_BLOCK_HDR) && s.bfinal == 0 &&
               s.avail_in == 0 && s.read_in_length == 0 && s.tmp_in_size == 0 &&
               s.tmp_out_valid == s.tmp_out_processed;
    }
    bool finished() const { return st_->block_state == ISAL_BLOCK_FINISH; }
    // Input bytes the inflater holds but has not used (after the last block,
    // where the trailer starts).
    size_t unused_bytes() const { return static_cast<size_t>(st_->read_in_length) / 8; }

private:
    std::unique_ptr<inflate_state> st_;  // large: kept off the stack
};

// The bytes of some blocks from an offset on, then the rest of a source.
class ChainSource final : public ByteSource {
public:
    ChainSource(std::vector<Block> blocks, size_t offset, std::unique_ptr<ByteSource> rest)
        : blocks_(std::move(blocks)), offset_(offset), rest_(std::move(rest)) {}
    size_t read(uint8_t* dst, size_t cap) override {
        while (next_ < blocks_.size()) {
            const BlockBytes& b = *blocks_[next_];
            if (offset_ < b.size()) {
                const size_t n = std::min(cap, b.size() - offset_);
                std::memcpy(dst, b.data() + offset_, n);
                offset_ += n;
                return n;
            }
            blocks_[next_++].reset();
            offset_ = 0;
        }
        return rest_ ? rest_->read(dst, cap) : 0;
    }
    // Exactly `n` bytes, or fewer at the end of input.
    std::string take(size_t n) {
        std::string out(n, '\0');
        size_t got = 0;
        while (got < n) {
            const size_t r = read(reinterpret_cast<uint8_t*>(out.data() + got), n - got);
            if (r == 0) break;
            got += r;
        }
        out.resize(got);
        return out;
    }

private:
    std::vector<Block> blocks_;
    size_t next_ = 0;
    size_t offset_;
    std::unique_ptr<ByteSource> rest_;
};

// Checks a member's trailer; later members follow as a plain gzip stream.
std::unique_ptr<ByteSource> after_member(std::unique_ptr<ChainSource> rest, std::string held, uint32_t crc,
                                         uint64_t size) {
    if (held.size() < 8) held += rest->take(8 - held.size());
    if (held.size() < 8) throw FastxError::io(GZIP_TRUNCATED);
    const auto* trailer = reinterpret_cast<const uint8_t*>(held.data());
    if (load_le32(trailer) != crc) throw FastxError::io("corrupt gzip data: incorrect data check");
    if (load_le32(trailer + 4) != static_cast<uint32_t>(size))
        throw FastxError::io("corrupt gzip data: incorrect length check");
    return make_plain_gzip_source(std::move(rest), held.substr(8));
}

// The rest of a member inflated the plain way, from a block start with the
// history known, then the trailer check and any later members.
class TailSource final : public ByteSource {
public:
    // Bytes kept in front of each refill: the inflater may hold up to eight
    // bytes of an earlier refill when the member ends.
    static constexpr size_t KEEP = 16;

    TailSource(std::unique_ptr<ChainSource> input, const Bytes& history, uint32_t crc, uint64_t size)
        : input_(std::move(input)), buf_(KEEP + (size_t{1} << 17)), crc_(crc), size_(size) {
        inflater_.start(history.data(), history.size());
        next_ = buf_.data() + KEEP;
    }

    size_t read(uint8_t* dst, size_t cap) override {
        for (;;) {
            if (after_) return after_->read(dst, cap);
            if (avail_ == 0 && !input_ended_) refill();
            inflate_state& s = inflater_.s();
            s.next_in = const_cast<uint8_t*>(next_);
            s.avail_in = static_cast<uint32_t>(avail_);
            s.next_out = dst;
            s.avail_out = static_cast<uint32_t>(std::min<size_t>(cap, UINT32_MAX));
            const int rc = isal_inflate(&s);
            const size_t got = static_cast<size_t>(s.next_out - dst);
            next_ = s.next_in;
            avail_ = s.avail_in;
            crc_ = crc32_gzip_refl(crc_, dst, got);
            size_ += got;
            if (rc < 0) throw FastxError::io(std::string("corrupt gzip data: ") + isal_error_text(rc));
            if (inflater_.finished()) {
                const size_t back = inflater_.unused_bytes();
                std::string held(reinterpret_cast<const char*>(next_ - back), avail_ + back);
                after_ = after_member(std::move(input_), std::move(held), crc_, size_);
            } else if (got == 0 && input_ended_ && avail_ == 0) {
                throw FastxError::io(GZIP_TRUNCATED);
            }
            if (got > 0) return got;
        }
    }

private:
    void refill() {
        uint8_t* const data = buf_.data() + KEEP;
        std::memmove(buf_.data(), next_ - KEEP, KEEP);
        avail_ = input_->read(data, buf_.size() - KEEP);
        next_ = data;
        if (avail_ == 0) input_ended_ = true;
    }

    std::unique_ptr<ChainSource> input_;
    Bytes buf_;
    const uint8_t* next_;
    size_t avail_ = 0;
    bool input_ended_ = false;
    RawInflater inflater_;
    uint32_t crc_;
    uint64_t size_;
    std::unique_ptr<ByteSource> after_;
};

// ---- the parallel source ------------------------------------------------------------

// Output storage that grows without clearing what it adds.
struct OutBuffer;
OutBuffer take_kept_buffer();
void keep_buffer(OutBuffer&& b);

struct OutBuffer {
    std::unique_ptr<uint8_t[]> data;
    size_t capacity = 0;
    void reserve(size_t need, size_t used) {
        if (need <= capacity) return;
        const size_t cap = std::max(need, capacity + capacity / 2);
        std::unique_ptr<uint8_t[]> grown(new uint8_t[cap]);
        if (used > 0) std::memcpy(grown.get(), data.get(), used);
        data = std::move(grown);
        capacity = cap;
    }
};

// A few piece buffers outlive their source: filling fresh memory costs the
// kernel a page fault per page, as much as a fifth of inflating into it, and
// a process that reads one gzip file is likely to read another.
std::mutex kept_m;
std::vector<OutBuffer> kept;
constexpr size_t KEPT_BUFFERS = 3;

OutBuffer take_kept_buffer() {
    std::lock_guard<std::mutex> lock(kept_m);
    if (kept.empty()) return {};
    OutBuffer b = std::move(kept.back());
    kept.pop_back();
    return b;
}

void keep_buffer(OutBuffer&& b) {
    std::lock_guard<std::mutex> lock(kept_m);
    if (b.data && kept.size() < KEPT_BUFFERS) kept.push_back(std::move(b));
}

class ParallelGzipSource final : public ByteSource {
public:
    ParallelGzipSource(std::unique_ptr<ByteSource> inner, Block first, size_t deflate_start, size_t piece,
                       unsigned workers)
        : inner_(std::move(inner)), piece_(piece), first_(first->size()), depth_(workers + 1) {
        blocks_.push_back(std::move(first));
        starts_[0] = deflate_start;
        for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
    }
    ~ParallelGzipSource() override {
        stop_workers();
        keep_buffer(std::move(cur_));
        for (OutBuffer& b : spare_) keep_buffer(std::move(b));
    }

    size_t read(uint8_t* dst, size_t cap) override {
        if (error_) throw *error_;
        try {
            for (;;) {
                if (cur_pos_ < cur_size_) {
                    const size_t n = std::min(cap, cur_size_ - cur_pos_);
                    std::memcpy(dst, cur_.data.get() + cur_pos_, n);
                    cur_pos_ += n;
                    return n;
                }
                if (after_) return after_->read(dst, cap);
                if (member_ended_) {
                    stop_workers();
                    auto rest = chain_from(end_);
                    after_ = run_ahead(after_member(std::move(rest), std::string(), crc_, size_));
                    continue;
                }
                next_piece();
            }
        } catch (const FastxError& e) {
            error_ = e;
            throw;
        }
    }

private:
    static constexpr uint64_t NO_START = UINT64_MAX - 1;  // the block holds no usable start
    static constexpr uint64_t PAST_END = UINT64_MAX;      // there is no such block

    struct Piece {
        // NONE: no piece starts in this block (the one before takes its input)
        enum Kind { FAILED, NEXT, MEMBER_END, NONE } kind = FAILED;
        uint64_t start = 0;
        OutBuffer out;
        size_t size = 0;
        std::vector<uint32_t> at;    // output positions copied from history...
        std::vector<uint16_t> from;  // ...and the history positions they copy
        size_t next = 0;             // NEXT: the piece that starts where this one ended
        uint64_t end = 0;            // MEMBER_END: the first byte after the deflate data
        size_t rejected = 0;         // later starts this piece ran through
        size_t history_end = 0;      // one past the last byte copied from history
    };

    struct Scratch {
        RawInflater first, second;
        Bytes twin_out;
    };

    // ---- input ----

    Block block(size_t b) {
        std::lock_guard<std::mutex> lock(in_m_);
        while (blocks_.size() <= b && !in_eof_) {
            auto data = std::make_shared<BlockBytes>(piece_);
            size_t used = 0;
            while (used < piece_) {
                const size_t n = inner_->read(data->data() + used, piece_ - used);
                if (n == 0) break;
                used += n;
            }
            data->resize(used);
            if (used < piece_) in_eof_ = true;
            if (used > 0) blocks_.push_back(std::move(data));
        }
        return b < blocks_.size() ? blocks_[b] : nullptr;
    }

    uint64_t block_start(size_t b) const { return b == 0 ? 0 : first_ + uint64_t{b - 1} * piece_; }
    size_t block_of(uint64_t at) const { return at < first_ ? 0 : 1 + static_cast<size_t>((at - first_) / piece_); }

    // Loaded blocks from byte `at` on, then the unread input. Only once the
    // workers are stopped.
    std::unique_ptr<ChainSource> chain_from(uint64_t at) {
        const size_t first = block_of(at);
        std::vector<Block> rest;
        for (size_t b = first; b < blocks_.size(); ++b) rest.push_back(blocks_[b]);
        return std::make_unique<ChainSource>(std::move(rest), static_cast<size_t>(at - block_start(first)),
                                             std::move(inner_));
    }

    // ---- where pieces start ----

    uint64_t start_of(size_t k) {
        std::lock_guard<std::mutex> lock(starts_m_);
        const auto it = starts_.find(k);
        if (it != starts_.end()) return it->second;
        return starts_[k] = find_start(k);
    }

    // The first position in the first half of block k where a block header
    // parses and inflating goes well for a while.
    uint64_t find_start(size_t k) {
        const Block b = block(k);
        if (!b) return PAST_END;
        const size_t n = b->size();
        for (size_t q = 0; q < n / 2; ++q) {
            if ((q & 0xFFFF) == 0 && stop_.load(std::memory_order_relaxed)) return NO_START;
            if (!looks_like_block_start(b->data() + q, n - q)) continue;
            inflate_state& s = trial_.s();
            trial_.start(stand_ins().first, WINDOW);
            trial_out_.resize(TRIAL_OUTPUT);
            s.next_in = const_cast<uint8_t*>(b->data() + q);
            s.avail_in = static_cast<uint32_t>(n - q);
            s.next_out = trial_out_.data();
            s.avail_out = static_cast<uint32_t>(TRIAL_OUTPUT);
            const int rc = isal_inflate(&s);
            if (rc >= 0 && (s.avail_out == 0 || s.avail_in == 0 || trial_.finished()))
                return block_start(k) + q;
        }
        return NO_START;
    }

    // ---- workers ----

    void work() {
        Scratch scratch;
        for (;;) {
            size_t k;
            Piece piece;
            {
                std::unique_lock<std::mutex> lock(m_);
                work_cv_.wait(lock, [&] {
                    const size_t next = std::max(claim_, at_);
                    return stop_ || (!guess_failed_ && next < at_ + depth_ && next <= last_piece_);
                });
                if (stop_) return;
                k = std::max(claim_, at_);
                claim_ = k + 1;
                if (!spare_.empty()) {
                    piece.out = std::move(spare_.back());
                    spare_.pop_back();
                } else {
                    piece.out = take_kept_buffer();
                }
            }
            try {
                inflate_piece(k, piece, scratch);
            } catch (const std::exception&) {
                piece.kind = Piece::FAILED;  // the plain path meets the same failure and reports it
            }
            std::lock_guard<std::mutex> lock(m_);
            // One piece that cannot be inflated ahead makes the rest of the
            // member go the plain way: such data seldom suits guessing.
            if (k > 0 && piece.kind == Piece::FAILED) guess_failed_ = true;
            if (k >= at_) {
                if (piece.kind == Piece::MEMBER_END) last_piece_ = std::min(last_piece_, k);
                done_[k] = std::move(piece);
            }
            done_cv_.notify_all();
        }
    }

    void inflate_piece(size_t k, Piece& r, Scratch& sc) {
        r.start = start_of(k);
        if (r.start >= NO_START) {
            r.kind = Piece::NONE;
            return;
        }
        // Text inflates to two to five times its size: start big enough
        // that most pieces never move.
        r.out.reserve(piece_ * 3, 0);
        const bool guessed = k > 0;
        if (guessed) {
            r.at.reserve(size_t{1} << 17);
            r.from.reserve(size_t{1} << 17);
        }
        sc.first.start(guessed ? stand_ins().first : nullptr, guessed ? WINDOW : 0);
        if (guessed) sc.second.start(stand_ins().second, WINDOW);
        bool twin = guessed;
        uint64_t pos = r.start;
        for (size_t next = k + 1;; ++next) {
            // The input before block `next` is this piece's whatever the
            // next start turns out to be: inflate it before looking for one.
            Fed fed = feed(r, sc, twin, pos, block_start(next));
            if (fed == Fed::OK) {
                pos = std::max(pos, block_start(next));
                const uint64_t target = start_of(next);
                if (target == NO_START) continue;  // block `next` is inflated as part of this piece
                fed = feed(r, sc, twin, pos, target);
                if (fed == Fed::OK && target == PAST_END) return;  // input ended inside the member
                pos = target;
            }
            if (fed == Fed::FAILED) return;
            if (fed == Fed::MEMBER_END) {
                r.kind = Piece::MEMBER_END;
                return;
            }
            if (sc.first.between_blocks()) {
                r.kind = Piece::NEXT;
                r.next = next;
                return;
            }
            ++r.rejected;  // not a block start after all: go on to the next one
        }
    }

    enum class Fed { OK, FAILED, MEMBER_END };

    // Inflates the compressed bytes [from, to).
    Fed feed(Piece& r, Scratch& sc, bool& twin, uint64_t from, uint64_t to) {
        for (size_t b = block_of(from);; ++b) {
            const Block blk = block(b);
            if (!blk) return Fed::OK;
            const uint64_t base = block_start(b);
            const uint64_t lo = std::max(from, base), hi = std::min(to, base + blk->size());
            if (lo < hi) {
                const Fed fed = inflate_span(r, sc, twin, blk->data() + (lo - base), hi - lo, lo);
                if (fed != Fed::OK) return fed;
            }
            if (base + blk->size() >= to || (b > 0 && blk->size() < piece_)) return Fed::OK;
        }
    }

    Fed inflate_span(Piece& r, Scratch& sc, bool& twin, const uint8_t* p, uint64_t n, uint64_t at) {
        inflate_state& s = sc.first.s();
        inflate_state& t = sc.second.s();
        s.next_in = const_cast<uint8_t*>(p);
        s.avail_in = static_cast<uint32_t>(n);
        t.next_in = s.next_in;
        t.avail_in = s.avail_in;
        for (;;) {
            if (stop_.load(std::memory_order_relaxed)) return Fed::FAILED;
            // Data that inflates a thousandfold is left to the plain path,
            // which holds a megabyte at a time.
            if (r.size > std::max(piece_ * OUTPUT_RATIO, MIN_OUTPUT_LIMIT)) return Fed::FAILED;
            const size_t step = twin ? TWIN_STEP : SOLO_STEP;
            r.out.reserve(r.size + step, r.size);
            s.next_out = r.out.data.get() + r.size;
            s.avail_out = static_cast<uint32_t>(step);
            const int rc = isal_inflate(&s);
            const size_t got = step - s.avail_out;
            if (rc < 0) return Fed::FAILED;
            if (twin) {
                sc.twin_out.resize(step);
                t.next_out = sc.twin_out.data();
                t.avail_out = static_cast<uint32_t>(step);
                const int rc2 = isal_inflate(&t);
                if (rc2 != rc || step - t.avail_out != got || t.next_in != s.next_in ||
                    t.block_state != s.block_state)
                    return Fed::FAILED;
                if (!note_history_bytes(r, sc.twin_out.data(), got, twin)) return Fed::FAILED;
            }
            r.size += got;
            if (sc.first.finished()) {
                r.end = at + static_cast<uint64_t>(s.next_in - p) - sc.first.unused_bytes();
                return Fed::MEMBER_END;
            }
            if (s.avail_out > 0) {
                if (s.avail_in == 0) return Fed::OK;
                if (got == 0) return Fed::FAILED;  // stuck: not a stream we understand
            }
        }
    }

    // Compares the step just inflated with its twin's and records the bytes
    // that came from history. Once the last 32 KB hold none, the history is
    // out of reach and the twin stops. False when the piece is not worth
    // finishing this way.
    bool note_history_bytes(Piece& r, const uint8_t* twin_out, size_t got, bool& twin) {
        const uint8_t* out = r.out.data.get() + r.size;
        const size_t before = r.at.size();
        size_t j = 0;
        while (j < got) {
            if (j + 8 <= got) {
                uint64_t a, b;
                std::memcpy(&a, out + j, 8);
                std::memcpy(&b, twin_out + j, 8);
                if (a == b) {
                    j += 8;
                    continue;
                }
            }
            const unsigned x = out[j] ^ twin_out[j];
            if (x != 0) {
                if (x > 128) return false;
                r.at.push_back(static_cast<uint32_t>(r.size + j));
                r.from.push_back(static_cast<uint16_t>(out[j] | ((x - 1) << 8)));
                r.history_end = r.size + j + 1;
            }
            ++j;
        }
        if (r.size + got >= r.history_end + WINDOW) {
            twin = false;
            return true;
        }
        // History bytes usually thin out within the first megabyte; data that
        // keeps copying them (repetitive records) is left to the plain path.
        const size_t recent = r.at.size() - before;
        return r.size + got <= TWIN_BUDGET && (r.size + got <= TWIN_PATIENCE || recent * 33 <= got);
    }

    // ---- the reader's side ----

    void next_piece() {
        Piece r;
        bool have;
        {
            std::unique_lock<std::mutex> lock(m_);
            done_cv_.wait(lock, [&] { return done_.count(at_) > 0 || unclaimed(at_); });
            have = done_.count(at_) > 0;
            if (have) {
                r = std::move(done_[at_]);
                done_.erase(done_.begin(), done_.upper_bound(at_));
            }
        }
        if (!have || r.kind == Piece::FAILED || !fill_history_bytes(r)) {
            fall_back();
            return;
        }
        if (at_ > 0) stat_used.fetch_add(1, std::memory_order_relaxed);
        stat_rejected.fetch_add(r.rejected, std::memory_order_relaxed);
        crc_ = crc32_gzip_refl(crc_, r.out.data.get(), r.size);
        size_ += r.size;
        remember_window(r.out.data.get(), r.size);
        bool plain_next = false;
        {
            std::lock_guard<std::mutex> lock(m_);
            if (cur_.data) spare_.push_back(std::move(cur_));
            if (r.kind == Piece::MEMBER_END) {
                member_ended_ = true;
                end_ = r.end;
            } else {
                at_ = r.next;
                const auto it = done_.find(at_);
                plain_next = unclaimed(at_) || (it != done_.end() && it->second.kind == Piece::FAILED);
                std::lock_guard<std::mutex> in_lock(in_m_);
                for (size_t b = 0; b < std::min(at_, blocks_.size()); ++b) blocks_[b].reset();
            }
        }
        work_cv_.notify_all();
        cur_ = std::move(r.out);
        cur_size_ = r.size;
        cur_pos_ = 0;
        // Known already: the next piece goes the plain way. Start it now, so
        // that it inflates while this one is read.
        if (plain_next) fall_back();
    }

    // The piece will never be inflated ahead: guessing stopped before it.
    bool unclaimed(size_t k) const { return guess_failed_ && k >= claim_; }

    // The rest of the member the plain way, from the start of piece at_.
    void fall_back() {
        const uint64_t start = start_of(at_);
        stop_workers();
        stat_fallbacks.fetch_add(1, std::memory_order_relaxed);
        after_ = run_ahead(std::make_unique<TailSource>(chain_from(start), window_, crc_, size_));
    }

    // Puts the real history in place of the bytes taken from the stand-ins.
    bool fill_history_bytes(Piece& r) {
        const size_t missing = WINDOW - window_.size();
        for (size_t i = 0; i < r.at.size(); ++i) {
            if (r.from[i] < missing) return false;  // before the start of the member: corrupt data
            r.out.data[r.at[i]] = window_[r.from[i] - missing];
        }
        return true;
    }

    void remember_window(const uint8_t* p, size_t n) {
        if (n >= WINDOW) {
            window_.assign(p + n - WINDOW, p + n);
            return;
        }
        window_.insert(window_.end(), p, p + n);
        if (window_.size() > WINDOW) window_.erase(window_.begin(), window_.end() - WINDOW);
    }

    void stop_workers() {
        {
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        work_cv_.notify_all();
        for (std::thread& t : workers_) t.join();
        workers_.clear();
    }

    // input (blocks_ and inner_ under in_m_ while workers run)
    std::unique_ptr<ByteSource> inner_;
    const size_t piece_;  // compressed bytes per block after the first
    const size_t first_;  // the first block: short, so that reading starts soon
    std::mutex in_m_;
    std::vector<Block> blocks_;
    bool in_eof_ = false;

    std::mutex starts_m_;
    std::map<size_t, uint64_t> starts_;
    RawInflater trial_;
    Bytes trial_out_;

    // pieces (under m_)
    std::mutex m_;
    std::condition_variable work_cv_, done_cv_;
    std::map<size_t, Piece> done_;
    std::vector<OutBuffer> spare_;
    size_t at_ = 0;  // the piece the reader takes next
    size_t claim_ = 0;
    size_t last_piece_ = SIZE_MAX;
    bool guess_failed_ = false;
    const size_t depth_;
    std::atomic<bool> stop_{false};

    // the reader's own state
    OutBuffer cur_;
    size_t cur_size_ = 0, cur_pos_ = 0;
    Bytes window_;
    uint32_t crc_ = 0;
    uint64_t size_ = 0;
    bool member_ended_ = false;
    uint64_t end_ = 0;
    std::unique_ptr<ByteSource> after_;
    std::optional<FastxError> error_;

    std::vector<std::thread> workers_;  // last: started once everything else exists
};

}  // namespace

std::unique_ptr<ByteSource> make_parallel_gzip_source(std::unique_ptr<ByteSource>& compressed,
                                                      std::string& prefix) {
    if (!parallel_on.load(std::memory_order_relaxed)) return nullptr;
    const unsigned cpus = std::thread::hardware_concurrency();
    if (cpus < 2) return nullptr;
    const size_t piece = piece_bytes.load(std::memory_order_relaxed);
    const size_t head = std::max(piece / 4, prefix.size());
    auto first = std::make_shared<BlockBytes>(head);
    std::memcpy(first->data(), prefix.data(), prefix.size());
    size_t used = prefix.size();
    while (used < head) {
        const size_t n = compressed->read(first->data() + used, head - used);
        if (n == 0) break;
        used += n;
    }
    first->resize(used);
    const unsigned workers = std::min(cpus, 4u);
    if (used == head && bgzf_member_size(first->data(), first->size()) > 0)
        return make_bgzf_source(compressed, std::string(first->begin(), first->end()), workers);
    const size_t start = used == head ? gzip_header_length(first->data(), first->size()) : 0;
    if (start == 0) {  // short, or a header to leave to the plain path
        prefix.assign(first->begin(), first->end());
        return nullptr;
    }
    return std::make_unique<ParallelGzipSource>(std::move(compressed), std::move(first), start, piece, workers);
}

#endif

}  // namespace tessiq
