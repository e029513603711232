/*
 * Rebuilds per-query mappings from a SAM text file (plain or gzip through zlib) or, when built
 * with htslib, from a BAM or CRAM file turned into SAM lines, and feeds them to the run
 * statistics. Both line sources offer the same next(line) call, so stats_of is one template over
 * either. It stores @SQ targets in a name-to-id map and groups consecutive records of one name and
 * mate number into one query. Each group goes to the statistics through flush when the name or
 * mate changes, and once more at the end. A record must name a target from an earlier @SQ line.
 */
#include "io/sam_stats.h"

#include <zlib.h>

#include <charconv>
#include <cstring>
#include <unordered_map>

#include "io/hts_in.h"
#include "util/error.h"

#ifdef TESSIQ_HAVE_HTSLIB
#include <htslib/sam.h>
#endif

namespace tessiq::io {

namespace {

// Lines of a plain or gzip file (zlib reads both).
class Lines {
public:
    explicit Lines(const std::string& path) : f_(gzopen(path.c_str(), "rb")) {
        if (!f_) throw Error(ErrorKind::Io, "cannot read '" + path + "': " + std::strerror(errno));
        gzbuffer(f_, 1 << 20);
    }
    ~Lines() { gzclose(f_); }
    Lines(const Lines&) = delete;
    Lines& operator=(const Lines&) = delete;

    // The next line without its newline; false at the end.
    bool next(std::string_view& line) {
        for (;;) {
            // Only the unread bytes [pos_, end_) are searched. A returned view points into buf_
            // and is invalid after the next call, which may move or resize the buffer.
            const char* nl = static_cast<const char*>(std::memchr(buf_.data() + pos_, '\n', end_ - pos_));
            if (nl) {
                line = std::string_view(buf_.data() + pos_, static_cast<size_t>(nl - (buf_.data() + pos_)));
                pos_ = static_cast<size_t>(nl - buf_.data()) + 1;
                return true;
            }
            if (eof_) {
                // A last line without a newline is still returned, while a file ending in a
                // newline yields no empty extra line.
                if (pos_ == end_) return false;
                line = std::string_view(buf_.data() + pos_, end_ - pos_);
                pos_ = end_;
                return true;
            }
            // Keep the partial line, then read more after it.
            std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
            end_ -= pos_, pos_ = 0;
            // At least 1 MiB stays free for each read, so a line of any length fits. For example,
            // with a 1 MiB buffer and a 0.5 MiB partial line kept, only 0.5 MiB is free, so the
            // buffer grows to 3 MiB.
            if (buf_.size() - end_ < (1 << 20)) buf_.resize(buf_.size() * 2 + (1 << 20));
            const int n = gzread(f_, buf_.data() + end_, static_cast<unsigned>(buf_.size() - end_));
            if (n < 0) {
                int code = 0;
                throw Error(ErrorKind::Io, std::string("cannot read the SAM file: ") + gzerror(f_, &code));
            }
            // A read of zero bytes marks the end; the next pass of the loop hands out any partial
            // line left.
            if (n == 0) eof_ = true;
            end_ += static_cast<size_t>(n);
        }
    }

private:
    gzFile f_;
    std::string buf_ = std::string(1 << 20, '\0');
    size_t pos_ = 0, end_ = 0;
    bool eof_ = false;
};

#ifdef TESSIQ_HAVE_HTSLIB
// The lines of a BAM or CRAM file as SAM text: the header's, then a
// record's each.
class BamLines {
public:
    explicit BamLines(const std::string& path) : in_(sam_open(path.c_str(), "r")) {
        if (!in_) throw Error(ErrorKind::Io, "cannot read '" + path + "': " + std::strerror(errno));
        hdr_ = sam_hdr_read(in_);
        if (!hdr_) throw Error(ErrorKind::Io, "cannot read '" + path + "': its header is damaged");
        // header_ views the text held by hdr_, which stays valid until the destructor frees it.
        header_ = sam_hdr_str(hdr_);
    }
    ~BamLines() {
        bam_destroy1(rec_);
        if (hdr_) sam_hdr_destroy(hdr_);
        if (in_) sam_close(in_);
        free(text_.s);
    }
    BamLines(const BamLines&) = delete;
    BamLines& operator=(const BamLines&) = delete;

    bool next(std::string_view& line) {
        // Header lines come first, one per call; once the view is empty, records follow.
        if (!header_.empty()) {
            const size_t nl = header_.find('\n');
            line = header_.substr(0, nl);
            header_ = nl == std::string_view::npos ? std::string_view() : header_.substr(nl + 1);
            return true;
        }
        // -1 is the normal end, and anything lower is a read error. text_ is reused, so each line
        // is valid only until the next call.
        const int rc = sam_read1(in_, hdr_, rec_);
        if (rc == -1) return false;
        if (rc < -1 || sam_format1(hdr_, rec_, &text_) < 0)
            throw Error(ErrorKind::Io, "a BAM record is damaged or cut short");
        line = std::string_view(text_.s, text_.l);
        return true;
    }

private:
    samFile* in_;
    sam_hdr_t* hdr_ = nullptr;
    bam1_t* rec_ = bam_init1();
    kstring_t text_{0, 0, nullptr};
    std::string_view header_;
};
#endif

// Splits off the text up to the next tab and advances rest past it; without a tab it takes
// everything and empties rest.
std::string_view field(std::string_view& rest) {
    const size_t tab = rest.find('\t');
    const std::string_view f = rest.substr(0, tab);
    rest = tab == std::string_view::npos ? std::string_view() : rest.substr(tab + 1);
    return f;
}

template <typename T>
bool number(std::string_view s, T& out) {
    const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    // The whole text must parse, so an empty field or trailing characters fail.
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

[[noreturn]] void bad(uint64_t line, const std::string& what) {
    throw Error(ErrorKind::InvalidInput, "line " + std::to_string(line) + ": " + what);
}

}  // namespace

namespace {

template <typename Source>
SamStats stats_of(Source& lines);

}  // namespace

SamStats sam_stats(const std::string& path) {
#ifdef TESSIQ_HAVE_HTSLIB
    // Files that BamReads::is_bam picks go through htslib with its logging off; all others are
    // read as text.
    if (BamReads::is_bam(path)) {
        hts_set_log_level(HTS_LOG_OFF);
        BamLines lines(path);
        return stats_of(lines);
    }
#endif
    Lines lines(path);
    return stats_of(lines);
}

namespace {

template <typename Source>
SamStats stats_of(Source& lines) {
    SamStats out;
    std::unordered_map<std::string, uint64_t> ids;
    std::string_view line;
    uint64_t n = 0;
    // The query being gathered: its name and mate bits, bases and records.
    std::string name, seq;
    int mate = -1;
    api::MapResult records;
    bool any = false;
    // Hands the gathered name, bases and records on only if a record was seen, then resets them
    // for the next query.
    const auto flush = [&] {
        if (any) out.stats.add(nullptr, {name, seq, {}}, records);
        records.clear();
        seq.clear();
        any = false;
    };
    while (lines.next(line)) {
        ++n;
        // Lines ending in CRLF are accepted.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        if (line[0] == '@') {
            if (!line.starts_with("@SQ\t")) continue;
            std::string_view rest = line.substr(4), sn, ln;
            while (!rest.empty()) {
                const std::string_view f = field(rest);
                if (f.starts_with("SN:")) sn = f.substr(3);
                if (f.starts_with("LN:")) ln = f.substr(3);
            }
            uint64_t len = 0;
            if (sn.empty() || !number(ln, len)) bad(n, "an @SQ line without SN or LN");
            // emplace keeps the first id for a repeated SN, so records on that name map to the
            // first of the targets.
            ids.emplace(std::string(sn), out.targets.size());
            TargetSequence t;
            t.name = std::string(sn);
            t.len = len;
            out.targets.push_back(std::move(t));
            continue;
        }
        std::string_view rest = line;
        std::string_view f[11];
        // The first 11 fields are the mandatory columns; rest keeps the optional tags. An empty
        // f[10] means the line had too few fields.
        for (auto& x : f) x = field(rest);
        uint32_t flag = 0;
        uint64_t pos = 0;
        int32_t mapq = 0;
        if (f[10].empty() || !number(f[1], flag) || !number(f[3], pos) || !number(f[4], mapq))
            bad(n, "not a SAM record");
        // 0 for an unpaired read, otherwise the 0x40 and 0x80 bits: for example, flag 0x41 gives
        // (0x41 >> 6) & 3 = 1.
        const int this_mate = (flag & 0x1) ? static_cast<int>((flag >> 6) & 3) : 0;
        // The same name with a different mate number starts a new query.
        if (!any || f[0] != name || this_mate != mate) {
            flush();
            name = std::string(f[0]);
            mate = this_mate;
            any = true;
        }
        // The read's bases come with its primary record (secondary and
        // supplementary ones may leave SEQ out or clip it).
        if (!(flag & 0x900) && f[9] != "*") seq = std::string(f[9]);
        if ((flag & 0x1) && (flag & 0x40) && !(flag & 0x900)) {  // a pair, once
            int64_t tlen = 0;
            api::PairInfo info;
            // A pair counts as proper only with 0x2 set and a readable TLEN. The span is TLEN's
            // absolute value, so -350 gives 350.
            info.proper = (flag & 0x2) && number(f[8], tlen);
            info.span = tlen < 0 ? -tlen : tlen;
            out.stats.pairs.add(info);
        }
        // Unmapped records add no mapping, but they still open or extend the query's group.
        if (flag & 0x4) continue;
        const auto id = ids.find(std::string(f[2]));
        if (id == ids.end()) bad(n, "a record on '" + std::string(f[2]) + "', which no @SQ line names");
        api::Mapping m;
        m.target_id = id->second;
        m.target_len = out.targets[id->second].len;
        // SAM POS is 1-based; target_start is 0-based.
        m.target_start = pos - 1;
        m.is_primary = !(flag & 0x100);
        m.is_supplementary = (flag & 0x800) != 0;
        m.mapq = mapq;
        m.strand = (flag & 0x10) ? 1 : 0;
        std::vector<CigarOp> ops;
        uint64_t clip_front = 0, aligned_q = 0, m_len = 0, ins = 0, del = 0, span = 0, hard = 0;
        bool front = true;
        std::string_view c = f[5];
        // A "*" CIGAR leaves no operations and a span of 0.
        while (!c.empty() && c != "*") {
            size_t i = 0;
            while (i < c.size() && c[i] >= '0' && c[i] <= '9') ++i;
            uint32_t len = 0;
            // Each operation needs digits followed by a letter.
            if (i == 0 || i == c.size() || !number(c.substr(0, i), len)) bad(n, "a CIGAR that cannot be read");
            const char op = c[i];
            c.remove_prefix(i + 1);
            ops.push_back({static_cast<uint32_t>(op), len});
            switch (op) {
                case 'S': case 'H':
                    // Only clips before the first aligned operation set query_start, while every H
                    // counts toward the hard-clipped length. For example, 5H10S20M gives
                    // clip_front 15 and aligned_q 20, so the query runs from 15 to 35.
                    if (front) clip_front += len;
                    if (op == 'H') hard += len;
                    break;
                case 'M': case '=': case 'X': m_len += len, aligned_q += len, span += len, front = false; break;
                case 'I': ins += len, aligned_q += len, front = false; break;
                // N skips reference like D but is left out of the deletions used for identity.
                case 'D': case 'N': span += len, del += (op == 'D' ? len : 0), front = false; break;
                default: bad(n, "a CIGAR that cannot be read");
            }
        }
        m.target_end = m.target_start + span;
        m.query_start = clip_front;
        m.query_end = clip_front + aligned_q;
        // Identity from NM: mismatches are NM less the gap bases.
        std::string_view tags = rest;
        while (!tags.empty()) {
            const std::string_view t = field(tags);
            uint64_t nm = 0;
            // NM counts mismatches plus inserted and deleted bases. For example, M 100, I 2, D 3
            // and NM 8 give block_len 105 and 3 mismatches, so matches is 97. An NM smaller than
            // the gap bases is ignored, and a later NM tag overrides an earlier one.
            if (t.starts_with("NM:i:") && number(t.substr(5), nm) && nm >= ins + del && m_len + ins + del > 0) {
                m.block_len = m_len + ins + del;
                m.matches = m_len - std::min(m_len, nm - ins - del);
            }
        }
        m.cigar = std::move(ops);
        // A primary record with SEQ "*" and no bases yet gets N bases of its full length, hard
        // clips included, so the query's length still matches its coordinates.
        if (!(flag & 0x900) && f[9] == "*" && seq.empty()) seq.assign(clip_front + aligned_q + hard, 'N');
        records.push_back(std::move(m));
    }
    // The last query has no following record to trigger its flush.
    flush();
    return out;
}

}  // namespace

}  // namespace tessiq::io
