/*
 * Writes SAM text records to BAM or CRAM through htslib, optionally sorted by coordinate and
 * indexed. The constructor parses the header, setting SO:coordinate when sorting. For CRAM it
 * writes the index's targets as a temporary FASTA with .fai, then opens the output. write_sam_text
 * parses each line. Unsorted records are written at once; sorted ones are held with a Key and
 * spilled to temporary sorted BAM runs when their estimated size reaches sort_memory. close merges
 * the runs through a min-heap into the output, closes it, removes the temporary reference and
 * builds an index when sorted. The destructor removes any leftover files.
 */
#include "io/hts_out.h"

#ifdef TESSIQ_HAVE_HTSLIB

#include <htslib/faidx.h>
#include <htslib/hts.h>
#include <htslib/sam.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <queue>
#include <vector>

#include "align/index.h"

namespace tessiq::io {

namespace {

// Changes only an SO field on the first line, and only when that line starts with "@HD". For
// example, "@HD\tVN:1.6\tSO:unsorted\n" becomes "@HD\tVN:1.6\tSO:coordinate\n". A header with no
// SO field there is returned unchanged.
std::string with_sort_order(const std::string& header, bool sorted) {
    if (!sorted) return header;
    std::string h = header;
    const size_t so = h.find("\tSO:");
    if (h.starts_with("@HD") && so != std::string::npos && so < h.find('\n')) {
        const size_t end = h.find_first_of("\t\n", so + 1);
        h.replace(so, end - so, "\tSO:coordinate");
        // GO (grouping) describes the unsorted order only.
        const size_t go = h.find("\tGO:");
        if (go != std::string::npos && go < h.find('\n')) h.erase(go, h.find_first_of("\t\n", go + 1) - go);
    }
    return h;
}

struct BamFree {
    void operator()(bam1_t* b) const { bam_destroy1(b); }
};
using Record = std::unique_ptr<bam1_t, BamFree>;

// Coordinate order: by target, then position, then strand; unmapped records
// without a place last. Ties keep the order of writing.
struct Key {
    // UINT32_MAX sorts after every real target.
    uint32_t tid;  // unmapped without a place: UINT32_MAX
    int64_t pos;
    bool reverse;
    uint64_t seq;  // order of writing
    bool operator<(const Key& o) const {
        if (tid != o.tid) return tid < o.tid;
        if (pos != o.pos) return pos < o.pos;
        // Forward records sort before reverse ones at the same place.
        if (reverse != o.reverse) return reverse < o.reverse;
        return seq < o.seq;
    }
};

Key key_of(const bam1_t* b, uint64_t seq) {
    // A negative tid becomes UINT32_MAX. An unmapped record that keeps a tid and position sorts
    // there.
    const uint32_t tid = b->core.tid < 0 ? UINT32_MAX : static_cast<uint32_t>(b->core.tid);
    return {tid, b->core.pos, bam_is_rev(b), seq};
}

// The index's targets as a FASTA file with its .fai, for htslib's CRAM
// encoder.
void write_reference(const Index& index, const std::string& path) {
    if (!index.has_sequences()) throw Error(ErrorKind::InvalidInput, "CRAM needs the reference's bases, which this index lacks");
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw Error(ErrorKind::Io, "cannot write '" + path + "': " + std::strerror(errno));
    std::string line;
    bool ok = true;
    for (uint32_t id = 0; id < index.seqs.size() && ok; ++id) {
        const TargetSequence& t = index.seqs[id];
        ok = std::fprintf(f, ">%s\n", t.name.c_str()) > 0;
        // Writes 60 bases per line, so a 130-base target gives lines of 60, 60 and 10. Codes above
        // 3 are written as N.
        for (uint64_t at = 0; at < t.len && ok; at += 60) {
            const std::vector<uint8_t> codes = index.get_region_nt4(id, at, std::min<uint64_t>(t.len, at + 60));
            line.clear();
            for (const uint8_t c : codes) line += "ACGTN"[c < 4 ? c : 4];
            line += '\n';
            ok = std::fwrite(line.data(), 1, line.size(), f) == line.size();
        }
    }
    // errno still holds the failing call's reason when the message is built.
    if (std::fclose(f) != 0 || !ok) throw Error(ErrorKind::Io, "cannot write '" + path + "': " + std::strerror(errno));
    // fai_build writes path + ".fai" beside the FASTA. remove_reference deletes both files.
    if (fai_build(path.c_str()) != 0) throw Error(ErrorKind::Io, "cannot index the reference for CRAM: '" + path + "'");
}

}  // namespace

struct HtsOutput::Impl {
    HtsOptions opt;
    std::string reference;  // CRAM: the temporary FASTA file
    samFile* out = nullptr;
    sam_hdr_t* hdr = nullptr;
    kstring_t line{0, 0, nullptr};
    bool closed = false;
    // Sorting: records held, their bytes, and the spilled runs.
    std::vector<std::pair<Key, Record>> held;
    size_t held_bytes = 0;
    uint64_t written = 0;
    std::vector<std::string> runs;

    // The system's reason when the failed call left one (a full disk), else
    // `what`.
    [[noreturn]] void io_error(const std::string& what) const {
        // errno is read before anything else can change it. Callers clear it before htslib calls,
        // so a zero means htslib left no system reason.
        const int e = errno;
        throw Error(ErrorKind::Io, "cannot write '" + opt.path + "': " + (e ? std::strerror(e) : what));
    }

    // `fast`: a temporary run, compressed at the lowest level.
    samFile* open_bam(const std::string& path, bool fast) const {
        errno = 0;
        // Temporary runs are always BAM at compression level 1, even when the output is CRAM.
        const bool cram = !fast && opt.cram;
        samFile* f = sam_open(path.c_str(), fast ? "wb1" : cram ? "wc" : "wb");
        if (!f) io_error(std::strerror(errno));
        // The CRAM encoder needs the reference path before the header is written.
        if (cram && hts_set_fai_filename(f, reference.c_str()) != 0) {
            sam_close(f);
            io_error("the reference could not be given to the CRAM encoder");
        }
        if (opt.threads > 1) hts_set_threads(f, opt.threads);
        if (sam_hdr_write(f, hdr) < 0) {
            sam_close(f);
            io_error("the header could not be written");
        }
        return f;
    }

    void spill() {
        // Each run is named path.tmp.N.bam, where N is its position in `runs`. The name is
        // recorded before writing, so the destructor also removes a half-written run.
        std::sort(held.begin(), held.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        const std::string run = opt.path + ".tmp." + std::to_string(runs.size()) + ".bam";
        samFile* f = open_bam(run, true);
        runs.push_back(run);
        for (const auto& [k, r] : held)
            if (sam_write1(f, hdr, r.get()) < 0) {
                sam_close(f);
                io_error("a sorted run could not be written");
            }
        // Closing flushes the run, so a write failure may only show up here.
        if (sam_close(f) < 0) io_error("a sorted run could not be written");
        held.clear();
        held_bytes = 0;
    }

    void finish_sorted() {
        // When nothing was spilled, records are sorted in memory and written directly, with no
        // temporary files.
        if (runs.empty()) {
            std::sort(held.begin(), held.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            for (const auto& [k, r] : held)
                if (sam_write1(out, hdr, r.get()) < 0) io_error("a record could not be written");
            held.clear();
            return;
        }
        // The remaining records become the last run, so run numbers follow the order of writing.
        if (!held.empty()) spill();
        // Merge the runs: each is sorted, and the write order breaks ties,
        // so the result equals one sort of everything.
        struct Source {
            samFile* f;
            sam_hdr_t* h;
            Record r;
        };
        std::vector<Source> src;
        for (const std::string& run : runs) {
            samFile* f = sam_open(run.c_str(), "rb");
            if (!f) io_error("a sorted run could not be read back");
            sam_hdr_t* h = sam_hdr_read(f);
            src.push_back({f, h, Record(bam_init1())});
        }
        // Runs hold later writes than the runs before them, so the run's
        // number stands for the order of writing among equal places.
        using Item = std::pair<Key, size_t>;
        // std::greater makes this a min-heap, so the smallest key is on top.
        std::priority_queue<Item, std::vector<Item>, std::greater<>> heap;
        const auto next = [&](size_t i) {
            // Both the end of a run and a read failure stop drawing from that run.
            if (sam_read1(src[i].f, src[i].h, src[i].r.get()) >= 0) heap.push({key_of(src[i].r.get(), i), i});
        };
        for (size_t i = 0; i < src.size(); ++i) next(i);
        while (!heap.empty()) {
            const size_t i = heap.top().second;
            heap.pop();
            if (sam_write1(out, hdr, src[i].r.get()) < 0) io_error("a record could not be written");
            // Refills the heap from the run whose record was just written.
            next(i);
        }
        for (Source& s : src) {
            sam_hdr_destroy(s.h);
            sam_close(s.f);
        }
        // The runs are deleted once merged.
        for (const std::string& run : runs) std::remove(run.c_str());
        runs.clear();
    }

    void remove_reference() {
        // An empty path means the output is not CRAM or the reference was already removed.
        if (reference.empty()) return;
        std::remove(reference.c_str());
        std::remove((reference + ".fai").c_str());
        reference.clear();
    }

    // Only close sorts and writes the held records. The destructor just closes the output and
    // deletes the runs and the reference.
    ~Impl() {
        if (out) sam_close(out);
        if (hdr) sam_hdr_destroy(hdr);
        free(line.s);
        for (const std::string& run : runs) std::remove(run.c_str());
        remove_reference();
    }
};

HtsOutput::HtsOutput(const HtsOptions& options, const std::string& header) : impl_(std::make_unique<Impl>()) {
    // Failures come back as errors with their own text; htslib's log lines
    // would come on top of it.
    hts_set_log_level(HTS_LOG_OFF);
    Impl& m = *impl_;
    m.opt = options;
    const std::string text = with_sort_order(header, options.sort);
    m.hdr = sam_hdr_parse(text.size(), text.c_str());
    if (!m.hdr) throw Error(ErrorKind::InvalidInput, "the SAM header could not be parsed");
    if (options.cram) {
        if (!options.reference) throw Error(ErrorKind::InvalidInput, "CRAM needs the reference it is encoded against");
        // The reference is written beside the output as path + ".ref.fa".
        m.reference = options.path + ".ref.fa";
        write_reference(*options.reference, m.reference);
    }
    // The output is opened last, once the CRAM reference exists.
    m.out = m.open_bam(options.path, false);
}

HtsOutput::~HtsOutput() = default;

void HtsOutput::write_sam_text(std::string_view text) {
    Impl& m = *impl_;
    // A write after close throws.
    if (m.closed) throw Error(ErrorKind::InvalidInput, "the BAM file is closed");
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        const std::string_view rec = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        // The text may hold many newline-separated records. Blank lines are skipped, and a last
        // line without a newline is still parsed.
        if (rec.empty()) continue;
        m.line.l = 0;
        kputsn(rec.data(), rec.size(), &m.line);
        Record b(bam_init1());
        // The error message quotes at most the first 60 characters of the record.
        if (sam_parse1(&m.line, m.hdr, b.get()) < 0)
            throw Error(ErrorKind::InvalidInput, "htslib cannot parse the SAM record '" +
                                                     std::string(rec.substr(0, std::min<size_t>(rec.size(), 60))) +
                                                     "'");
        if (!m.opt.sort) {
            // errno is cleared so io_error reports only a reason left by this write.
            errno = 0;
            if (sam_write1(m.out, m.hdr, b.get()) < 0) m.io_error("a record could not be written");
            continue;
        }
        // Estimates each record's memory as the struct, its variable data and 32 bytes of
        // overhead. For example, l_data 300 counts as sizeof(bam1_t) + 332.
        m.held_bytes += sizeof(bam1_t) + static_cast<size_t>(b->l_data) + 32;
        // `written` counts held records and gives the write order that breaks ties.
        const Key k = key_of(b.get(), m.written++);
        m.held.emplace_back(k, std::move(b));
        if (m.held_bytes >= m.opt.sort_memory) m.spill();
    }
}

void HtsOutput::close() {
    Impl& m = *impl_;
    // `closed` is set before any work, so a second call does nothing even if the first one threw.
    if (m.closed) return;
    m.closed = true;
    errno = 0;
    if (m.opt.sort) m.finish_sorted();
    errno = 0;
    const int rc = sam_close(m.out);
    m.out = nullptr;
    // The temporary reference is removed before a close failure is reported.
    m.remove_reference();
    if (rc < 0) m.io_error("closing failed (a full disk?)");
    // The index is built from the finished file, and only when sorted. The 0 asks htslib for its
    // default index kind.
    if (m.opt.sort && sam_index_build(m.opt.path.c_str(), 0) < 0) m.io_error("the index could not be built");
}

// Always true in a build with htslib.
bool HtsOutput::available() { return true; }

}  // namespace tessiq::io

#else

namespace tessiq::io {

struct HtsOutput::Impl {};

// Without htslib, constructing always throws. available() lets callers check this first.
HtsOutput::HtsOutput(const HtsOptions&, const std::string&) {
    throw Error(ErrorKind::InvalidInput, "this build has no htslib (install libhts-dev and reinstall)");
}
HtsOutput::~HtsOutput() = default;
// These do nothing, since no object can be constructed in this build.
void HtsOutput::write_sam_text(std::string_view) {}
void HtsOutput::close() {}
bool HtsOutput::available() { return false; }

}  // namespace tessiq::io

#endif
