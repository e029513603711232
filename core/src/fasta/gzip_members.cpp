#include "fasta/gzip_members.h"

#ifdef TESSIQ_HAVE_ISAL

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <isa-l/igzip_lib.h>

#include "fasta/deflate_scan.h"
#include "fasta/gzip_stream.h"

namespace tessiq {

namespace {

std::atomic<size_t> jobs_made{0};

// Compressed bytes a worker takes at a time: some sixteen members.
constexpr size_t JOB_BYTES = size_t{1} << 20;
constexpr uint32_t MEMBER_OUTPUT = 65536;
// Output a job may hold: members of a thousandfold ratio fill it with a
// few kilobytes of input.
constexpr size_t JOB_OUTPUT = size_t{16} << 20;

// Members of a BGZF file (bgzip's output: gzip members of at most 64 KiB,
// each with its size in its header) are independent: workers inflate runs
// of them at once and the reader takes the output in order. Anything that is
// not such a member, and any member that fails, goes to the plain gzip path
// from where it starts, which reads it (or reports it) as it always would.
class BgzfSource final : public ByteSource {
public:
    BgzfSource(std::unique_ptr<ByteSource> inner, std::string head, unsigned workers)
        : inner_(std::move(inner)), pending_(std::move(head)), depth_(workers + 2) {
        for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
    }
    ~BgzfSource() override { stop_workers(); }

    size_t read(uint8_t* dst, size_t cap) override {
        if (error_) throw *error_;
        try {
            for (;;) {
                if (cur_pos_ < cur_.size()) {
                    const size_t n = std::min(cap, cur_.size() - cur_pos_);
                    std::memcpy(dst, cur_.data() + cur_pos_, n);
                    cur_pos_ += n;
                    return n;
                }
                if (plain_) return plain_->read(dst, cap);
                next_job();
            }
        } catch (const FastxError& e) {
            error_ = e;
            throw;
        }
    }

private:
    struct Job {
        std::string input;        // whole members
        std::string output;
        size_t good = SIZE_MAX;   // input bytes before the first member that failed
    };

    // Cuts the next run of whole members off the input; false when the input
    // holds no more (then pending_ keeps what follows, for the plain path).
    bool split(Job& job) {
        size_t output = 0;  // what the job's members say they hold
        for (;;) {
            size_t at = 0;
            while (at < pending_.size() && job.input.size() + at < JOB_BYTES && output < JOB_OUTPUT) {
                const auto* p = reinterpret_cast<const uint8_t*>(pending_.data() + at);
                const size_t avail = pending_.size() - at;
                const size_t size = bgzf_member_size(p, avail);
                if (size == 0 || size > avail) break;
                output += std::min(load_le32(p + size - 4), MEMBER_OUTPUT + 1);
                at += size;
            }
            job.input.append(pending_, 0, at);
            pending_.erase(0, at);
            if (job.input.size() >= JOB_BYTES || output >= JOB_OUTPUT) return true;
            // What is left is a member cut short by the read, or the end.
            const auto* p = reinterpret_cast<const uint8_t*>(pending_.data());
            const size_t size = bgzf_member_size(p, pending_.size());
            const bool cut = pending_.empty() || (size == 0 ? pending_.size() < 18 + 256 : size > pending_.size());
            if (in_eof_ || !cut) {
                split_done_ = true;
                return !job.input.empty();
            }
            const size_t old = pending_.size();
            pending_.resize(old + JOB_BYTES);
            const size_t got = inner_->read(reinterpret_cast<uint8_t*>(pending_.data() + old), JOB_BYTES);
            pending_.resize(old + got);
            if (got == 0) in_eof_ = true;
        }
    }

    // Inflates the job's members in order; stops at the first that fails.
    static void inflate(Job& job, inflate_state& st) {
        const auto* in = reinterpret_cast<const uint8_t*>(job.input.data());
        // Output sizes from the trailers; a member says it holds at most
        // 64 KiB, and one that claims more is left to the plain path.
        size_t total = 0, end = 0;
        while (end < job.input.size()) {
            const size_t size = bgzf_member_size(in + end, job.input.size() - end);
            const uint32_t isize = load_le32(in + end + size - 4);
            if (isize > MEMBER_OUTPUT) break;
            total += isize;
            end += size;
        }
        job.output.resize(total);
        size_t out = 0;
        for (size_t at = 0; at < job.input.size();) {
            if (at == end) {
                job.good = at;
                job.output.resize(out);
                return;
            }
            const size_t size = bgzf_member_size(in + at, job.input.size() - at);
            const uint32_t isize = load_le32(in + at + size - 4);
            uint8_t spare;
            isal_inflate_init(&st);
            st.crc_flag = ISAL_GZIP;
            st.next_in = const_cast<uint8_t*>(in + at);
            st.avail_in = static_cast<uint32_t>(size);
            st.next_out = isize > 0 ? reinterpret_cast<uint8_t*>(job.output.data() + out) : &spare;
            st.avail_out = isize;
            const int rc = isal_inflate_stateless(&st);
            if (rc != ISAL_DECOMP_OK || st.total_out != isize || st.avail_in != 0) {
                job.good = at;
                job.output.resize(out);
                return;
            }
            out += isize;
            at += size;
        }
    }

    void work() {
        auto st = std::make_unique<inflate_state>();
        for (;;) {
            Job job;
            size_t k;
            {
                std::unique_lock<std::mutex> lock(m_);
                work_cv_.wait(lock, [&] { return stop_ || split_done_ || created_ < at_ + depth_; });
                if (stop_ || split_done_) return;
                try {
                    if (!split(job)) {
                        done_cv_.notify_all();
                        return;
                    }
                } catch (const std::exception&) {
                    // The plain path meets the same failure and reports it,
                    // after the members cut off already.
                    pending_.insert(0, job.input);
                    split_done_ = true;
                    done_cv_.notify_all();
                    return;
                }
                k = created_++;
                jobs_made.fetch_add(1, std::memory_order_relaxed);
            }
            inflate(job, *st);
            std::lock_guard<std::mutex> lock(m_);
            done_[k] = std::move(job);
            done_cv_.notify_all();
        }
    }

    void next_job() {
        std::optional<Job> job;
        {
            std::unique_lock<std::mutex> lock(m_);
            done_cv_.wait(lock, [&] { return done_.count(at_) > 0 || (split_done_ && at_ >= created_); });
            const auto it = done_.find(at_);
            if (it != done_.end()) {
                job = std::move(it->second);
                done_.erase(it);
                ++at_;
            }
        }
        work_cv_.notify_all();
        if (job && job->good == SIZE_MAX) {
            cur_ = std::move(job->output);
            cur_pos_ = 0;
            return;
        }
        // The end of the members, or one that failed: the rest goes the plain
        // way from there, after the output of the members before it.
        stop_workers();
        std::string rest;
        if (job) {
            cur_ = std::move(job->output);
            cur_pos_ = 0;
            rest = job->input.substr(job->good);
            for (auto& [index, later] : done_) rest += later.input;
            done_.clear();
        }
        rest += pending_;
        pending_.clear();
        plain_ = make_plain_gzip_source(std::move(inner_), std::move(rest));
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

    std::unique_ptr<ByteSource> inner_;
    std::string pending_;  // read, not yet cut into jobs
    bool in_eof_ = false;
    bool split_done_ = false;

    std::mutex m_;
    std::condition_variable work_cv_, done_cv_;
    std::map<size_t, Job> done_;
    size_t created_ = 0, at_ = 0;
    const size_t depth_;
    bool stop_ = false;

    std::string cur_;
    size_t cur_pos_ = 0;
    std::unique_ptr<ByteSource> plain_;
    std::optional<FastxError> error_;
    std::vector<std::thread> workers_;  // last: started once everything else exists
};

}  // namespace

size_t bgzf_jobs(bool reset) { return reset ? jobs_made.exchange(0) : jobs_made.load(); }

std::unique_ptr<ByteSource> make_bgzf_source(std::unique_ptr<ByteSource>& compressed, std::string head,
                                             unsigned workers) {
    return std::make_unique<BgzfSource>(std::move(compressed), std::move(head), workers);
}

}  // namespace tessiq

#endif
