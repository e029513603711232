#include "io/reads.h"

namespace tessiq::io {

void ReadBatch::add(std::string_view name, std::string_view seq, std::string_view qual) {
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
    entries.push_back(e);
    bases += seq.size();
}

ReadBatcher::ReadBatcher(const std::string& path, bool strict) : reader_(open(path, strict)) {}

bool ReadBatcher::next(ReadBatch& out, uint64_t max_bases, size_t max_reads) {
    out.clear();
    // One allocation of the batch's usual size (bases, qualities, names)
    // instead of a doubling series: equal large blocks are mapped and
    // returned to the system whole, so memory does not creep from batch to
    // batch through a fragmented heap.
    const size_t reads = std::min<size_t>(max_reads, 1 << 20);
    if (max_bases < (uint64_t{1} << 34)) out.data.reserve(2 * max_bases + reads * 48);
    out.entries.reserve(reads);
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
        out.add(rec.name, rec.sequence, rec.quality ? *rec.quality : std::string_view());
    }
    return !out.entries.empty();
}

}  // namespace tessiq::io
