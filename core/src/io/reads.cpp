/*
 * Reads queries into batches that own their bytes, from FASTA/FASTQ readers or unaligned BAM, and
 * assembles mate pairs from one interleaved file or from two files. ReadBatch::add copies each
 * read's name, bases, qualities and tags back to back into one string and records where each field
 * starts; query() later rebuilds views from those offsets. ReadBatcher::next fills a batch until a
 * base or read limit is reached and remembers where the batch began in the text. PairedReadBatcher
 * draws from one or two ReadBatchers into its own b1_/b2_ and writes the mates interleaved into
 * the caller's batch, checking that their names match. Views from query() point into `data`, so
 * they last only until that batch is cleared or grows.
 */
#include "io/reads.h"

#include <algorithm>

#include "io/hts_in.h"
#include "util/error.h"

namespace tessiq::io {

// Each offset is taken just before its append, so each field starts where the previous one ended.
// Name and tag lengths are capped at UINT32_MAX to fit their 32-bit Entry fields, so longer values
// are cut. `bases` sums sequence lengths for the caller's max_bases limit.
void ReadBatch::add(std::string_view name, std::string_view seq, std::string_view qual, std::string_view tags) {
    Entry e;
    e.name_off = data.size();
    e.name_len = static_cast<uint32_t>(std::min<size_t>(name.size(), UINT32_MAX));
    data.append(name.substr(0, e.name_len));
    e.seq_off = data.size();
    e.seq_len = seq.size();
    data.append(seq);
    e.qual_off = data.size();
    e.qual_len = qual.size();
    data.append(qual);
    e.tags_off = data.size();
    e.tags_len = static_cast<uint32_t>(std::min<size_t>(tags.size(), UINT32_MAX));
    data.append(tags.substr(0, e.tags_len));
    entries.push_back(e);
    bases += seq.size();
}

// "-" always goes to the text reader, so standard input is never probed as BAM.
ReadBatcher::ReadBatcher(const std::string& path, bool strict, std::vector<std::string> copy_tags, bool keep_rg) {
    if (path != "-" && BamReads::is_bam(path))
        bam_ = std::make_unique<BamReads>(path, std::move(copy_tags), keep_rg);
    else
        reader_ = open(path, strict);
}

// These are defaulted here, where io/hts_in.h makes BamReads a complete type, because destroying a
// unique_ptr<BamReads> needs it.
ReadBatcher::~ReadBatcher() = default;
ReadBatcher::ReadBatcher(ReadBatcher&&) noexcept = default;
ReadBatcher& ReadBatcher::operator=(ReadBatcher&&) noexcept = default;

ReadBatcher::ReadBatcher(std::unique_ptr<Reader> reader) : reader_(std::move(reader)) {}

bool ReadBatcher::next(ReadBatch& out, uint64_t max_bases, size_t max_reads) {
    out.clear();
    // One allocation of the batch's usual size (bases, qualities, names)
    // instead of a doubling series: equal large blocks are mapped and
    // returned to the system whole, so memory does not creep from batch to
    // batch through a fragmented heap.
    const size_t reads = std::min<size_t>(max_reads, 1 << 20);
    // Example: max_bases 1,000,000 and max_reads 10,000 reserve 2,000,000 + 480,000 bytes. Base
    // limits of 2^34 or more skip the reserve rather than asking for an enormous block.
    if (max_bases < (uint64_t{1} << 34)) out.data.reserve(2 * max_bases + reads * 48);
    out.entries.reserve(reads);
    if (bam_) {
        BamRead r;
        // The limits are checked before each read, so a read that crosses max_bases still comes
        // whole and ends the batch. This path never sets batch_start_.
        while (!done_ && out.bases < max_bases && out.size() < max_reads) {
            if (!bam_->next(r)) {
                done_ = true;
                break;
            }
            out.add(r.name, r.seq, r.qual, r.tags);
        }
        return !out.entries.empty();
    }
    RecordView rec;
    while (!done_ && out.bases < max_bases && out.size() < max_reads) {
        try {
            if (!reader_->read_next_view(rec)) {
                done_ = true;
                break;
            }
        } catch (const FastxError& e) {
            // An empty input is simply no reads.
            if (e.variant() == FastxError::Variant::UnknownFormat && e.input_empty()) {
                done_ = true;
                break;
            }
            throw;
        }
        // Set only for the batch's first record, so batch_start() names where the batch begins.
        if (out.entries.empty()) batch_start_ = reader_->record_offset();
        // Text input carries no tags.
        out.add(rec.name, rec.sequence, rec.quality ? *rec.quality : std::string_view());
    }
    return !out.entries.empty();
}

// Examples: "r7/1" and "r7/2" both give "r7". "r7/3" is unchanged, and so is "1", which is shorter
// than two characters.
std::string_view pair_name(std::string_view name) {
    if (name.size() >= 2 && name[name.size() - 2] == '/' && (name.back() == '1' || name.back() == '2'))
        name.remove_suffix(2);
    return name;
}

PairedReadBatcher::PairedReadBatcher(const std::string& path1, const std::string& path2, bool strict,
                                     const std::vector<std::string>& copy_tags, bool keep_rg)
    : path1_(path1), path2_(path2), first_(path1, strict, copy_tags, keep_rg) {
    if (!path2.empty()) second_.emplace(path2, strict, copy_tags, keep_rg);
}

PairedReadBatcher::PairedReadBatcher(std::unique_ptr<Reader> first, std::unique_ptr<Reader> second,
                                     const std::string& path1, const std::string& path2, uint64_t pairs_before)
    : path1_(path1), path2_(path2), first_(std::move(first)), pairs_(pairs_before) {
    if (second) second_.emplace(std::move(second));
}

void PairedReadBatcher::add_pair(ReadBatch& out, const Query& a, const Query& b) {
    // The pair is counted before the check, so an error gives its 1-based number, continuing after
    // pairs_before.
    ++pairs_;
    const std::string_view na = pair_name(a.name), nb = pair_name(b.name);
    if (na != nb) {
        const std::string where = second_ ? "" : " of '" + path1_ + "'";
        const std::string files = second_ ? " ('" + path1_ + "' and '" + path2_ + "')" : "";
        throw Error(ErrorKind::InvalidInput, "the mates of pair " + std::to_string(pairs_) + where +
                                                 " have different names: '" + std::string(a.name) + "' and '" +
                                                 std::string(b.name) + "'" + files);
    }
    out.add(na, a.seq, a.qual, a.tags);
    out.add(nb, b.seq, b.qual, b.tags);
}

bool PairedReadBatcher::next(ReadBatch& out, uint64_t max_bases, size_t max_pairs) {
    out.clear();
    // A zero limit is raised to one so that a call always makes progress.
    max_pairs = std::max<size_t>(max_pairs, 1);
    if (!second_) {
        first_.next(b1_, max_bases, 2 * max_pairs);
        starts_ = {first_.batch_start(), 0};
        // Example: with max_bases 1000 and 400-base reads, the batch stops after three reads at
        // 1200 bases. One more read is then fetched with no base limit, so every pair is complete.
        if (b1_.size() % 2) {
            // The batch stopped at its base limit between two mates.
            ReadBatch one;
            if (first_.next(one, UINT64_MAX, 1)) {
                const Query q = one.query(0);
                b1_.add(q.name, q.seq, q.qual);
            }
        }
        for (size_t i = 0; i + 1 < b1_.size(); i += 2) add_pair(out, b1_.query(i), b1_.query(i + 1));
        // The count can still be odd here only when the input ended right after a mate 1.
        if (b1_.size() % 2)
            throw Error(ErrorKind::InvalidInput, "'" + path1_ + "' ends with a read without its mate ('" +
                                                     std::string(b1_.query(b1_.size() - 1).name) +
                                                     "'): an interleaved file holds both mates of every pair");
        return !out.entries.empty();
    }
    // Each file gets half the base budget. The +1 keeps that limit above zero, so max_bases 0 or 1
    // still reads a pair.
    first_.next(b1_, max_bases / 2 + 1, max_pairs);
    if (b1_.size() == 0) {
        if (second_->next(b2_, UINT64_MAX, 1))
            throw Error(ErrorKind::InvalidInput, "'" + path1_ + "' ends before '" + path2_ + "': read '" +
                                                     std::string(b2_.query(0).name) + "' has no mate 1");
        return false;
    }
    // The second file is cut by count alone, so the batch boundary depends only on the first
    // file's reads.
    second_->next(b2_, UINT64_MAX, b1_.size());
    starts_ = {first_.batch_start(), second_->batch_start()};
    for (size_t i = 0; i < b1_.size(); ++i) {
        if (i >= b2_.size())
            throw Error(ErrorKind::InvalidInput, "'" + path2_ + "' ends before '" + path1_ + "': read '" +
                                                     std::string(b1_.query(i).name) + "' has no mate 2");
        add_pair(out, b1_.query(i), b2_.query(i));
    }
    return true;
}

}  // namespace tessiq::io
