/*
 * Reads the primary records of a BAM or CRAM file through htslib into BamRead values: the name,
 * the bases, Phred+33 qualities and the selected tags. Impl owns the htslib handles, a reused
 * record and a reused text buffer. The constructor opens the file and reads its header, and next
 * and read_group_lines then use them. next skips secondary and supplementary records and turns
 * reverse-strand records back. It finds tags by formatting the record as SAM text and keeping the
 * optional fields after the 11 mandatory columns. Without htslib the constructor throws, while
 * is_bam still works through zlib.
 */
#include "io/hts_in.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#ifdef TESSIQ_HAVE_HTSLIB
#include <htslib/sam.h>
#endif

namespace tessiq::io {

bool BamReads::is_bam(const std::string& path) {
    // Regular files only: peeking into a pipe would take its first bytes.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // gzread decompresses BGZF and passes uncompressed bytes through, so the first four bytes are
    // checked either way.
    gzFile f = gzopen(path.c_str(), "rb");
    if (!f) return false;
    char head[4] = {};
    const int n = gzread(f, head, 4);
    gzclose(f);
    return n == 4 && (std::memcmp(head, "BAM\1", 4) == 0 || std::memcmp(head, "CRAM", 4) == 0);
}

#ifdef TESSIQ_HAVE_HTSLIB

struct BamReads::Impl {
    std::string path;
    samFile* in = nullptr;
    sam_hdr_t* hdr = nullptr;
    // Allocated once and reused for every record next reads.
    bam1_t* rec = bam_init1();
    std::vector<std::string> copy;
    bool keep_rg = true;
    // Reused across calls to next. Only its length is reset, so the allocation is kept.
    kstring_t text{0, 0, nullptr};

    ~Impl() {
        bam_destroy1(rec);
        if (hdr) sam_hdr_destroy(hdr);
        if (in) sam_close(in);
        free(text.s);
    }
};

BamReads::BamReads(const std::string& path, std::vector<std::string> copy_tags, bool keep_rg)
    : impl_(std::make_unique<Impl>()) {
    // Tag names are checked before the file is opened.
    for (const std::string& t : copy_tags)
        if (t.size() != 2) throw Error(ErrorKind::InvalidInput, "a tag to copy has two characters, got '" + t + "'");
    Impl& m = *impl_;
    m.path = path;
    m.copy = std::move(copy_tags);
    m.keep_rg = keep_rg;
    // Failures are reported through Error instead, so htslib's own log lines are silenced.
    hts_set_log_level(HTS_LOG_OFF);
    m.in = sam_open(path.c_str(), "r");
    if (!m.in) throw Error(ErrorKind::Io, "cannot read '" + path + "': " + std::strerror(errno));
    m.hdr = sam_hdr_read(m.in);
    if (!m.hdr) throw Error(ErrorKind::Io, "cannot read '" + path + "': its BAM header is damaged");
}

BamReads::~BamReads() = default;

bool BamReads::next(BamRead& out) {
    Impl& m = *impl_;
    for (;;) {
        const int rc = sam_read1(m.in, m.hdr, m.rec);
        // sam_read1 gives -1 at the end of the file and a lower value on a read error.
        if (rc == -1) return false;
        if (rc < -1) throw Error(ErrorKind::Io, "cannot read '" + m.path + "': a BAM record is damaged or cut short");
        const bam1_t* b = m.rec;
        if (b->core.flag & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) continue;
        out.name.assign(bam_get_qname(b));
        const int32_t n = b->core.l_qseq;
        out.seq.resize(static_cast<size_t>(n));
        const uint8_t* s = bam_get_seq(b);
        // seq_nt16_str maps each 4-bit base code to its letter.
        for (int32_t i = 0; i < n; ++i) out.seq[static_cast<size_t>(i)] = seq_nt16_str[bam_seqi(s, i)];
        const uint8_t* q = bam_get_qual(b);
        // A first quality byte of 0xff marks missing qualities. An empty sequence also leaves qual
        // empty.
        if (n > 0 && q[0] != 0xff) {
            out.qual.resize(static_cast<size_t>(n));
            for (int32_t i = 0; i < n; ++i) out.qual[static_cast<size_t>(i)] = static_cast<char>(q[i] + 33);
        } else {
            out.qual.clear();
        }
        // Reverses and complements the bases. Any letter other than A, C, G or T becomes N.
        if (bam_is_rev(b)) {  // back to the orientation it was sequenced in
            std::reverse(out.seq.begin(), out.seq.end());
            for (char& c : out.seq) {
                switch (c) {
                    case 'A': c = 'T'; break;
                    case 'C': c = 'G'; break;
                    case 'G': c = 'C'; break;
                    case 'T': c = 'A'; break;
                    default: c = 'N';
                }
            }
            // Qualities are only reversed, and an empty qual stays empty.
            std::reverse(out.qual.begin(), out.qual.end());
        }
        // The kept tags, as htslib writes them in SAM text.
        out.tags.clear();
        if (m.keep_rg || !m.copy.empty()) {
            // Resets the length but keeps the buffer for the next call.
            m.text.l = 0;
            if (sam_format1(m.hdr, b, &m.text) < 0)
                throw Error(ErrorKind::Io, "cannot read '" + m.path + "': a record's tags cannot be read");
            std::string_view line(m.text.s, m.text.l);
            // Skips the 11 mandatory SAM columns, so what remains is the optional tags. A line
            // with fewer tabs ends up empty.
            for (int field = 0; field < 11 && !line.empty(); ++field) {
                const size_t tab = line.find('\t');
                line = tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1);
            }
            while (!line.empty()) {
                const size_t tab = line.find('\t');
                const std::string_view tag = line.substr(0, tab);
                line = tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1);
                // The key is the first two characters, so "RG:Z:x" gives "RG".
                const std::string_view key = tag.substr(0, 2);
                const bool keep = (m.keep_rg && key == "RG") ||
                                  std::find(m.copy.begin(), m.copy.end(), key) != m.copy.end();
                if (!keep) continue;
                // Kept tags are joined by tabs in the record's order.
                if (!out.tags.empty()) out.tags.push_back('\t');
                out.tags.append(tag);
            }
        }
        return true;
    }
}

std::vector<std::string> BamReads::read_group_lines() const {
    std::vector<std::string> out;
    const char* text = sam_hdr_str(impl_->hdr);
    // A missing header text is treated as empty.
    std::string_view h = text ? text : "";
    while (!h.empty()) {
        const size_t nl = h.find('\n');
        const std::string_view line = h.substr(0, nl);
        h = nl == std::string_view::npos ? std::string_view() : h.substr(nl + 1);
        // Each "@RG" line is kept whole, without its newline.
        if (line.starts_with("@RG\t")) out.emplace_back(line);
    }
    return out;
}

#else

struct BamReads::Impl {};

// Without htslib, opening always fails with a message saying what to install.
BamReads::BamReads(const std::string& path, std::vector<std::string>, bool) {
    throw Error(ErrorKind::Io, "cannot read '" + path + "': BAM and CRAM input need a build with htslib "
                               "(apt-get install libhts-dev, then reinstall)");
}
BamReads::~BamReads() = default;
// Reports the end of the file at once.
bool BamReads::next(BamRead&) { return false; }
std::vector<std::string> BamReads::read_group_lines() const { return {}; }

#endif

}  // namespace tessiq::io
