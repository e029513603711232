/*
 * Collects introns per target from spliced alignments, on top of the BED lists of an optional base
 * table, and turns them into a new table. add() makes two passes over an alignment's operations,
 * and finish() consumes the learner.
 */
#include "align/junc_learn.h"

#include <algorithm>
#include <vector>

#include "align/index.h"

namespace tessiq {

namespace {

bool aligned(uint32_t op) { return op == 'M' || op == '=' || op == 'X'; }

}  // namespace

JunctionLearner::JunctionLearner(const Index& index, const JunctionDb* base)
    : index_(index), lists_(index.seqs.size()) {
    if (base && base->is_bed()) {
        const auto& b = std::get<JunctionDb::Bed>(base->data);
        for (size_t i = 0; i < b.size() && i < lists_.size(); ++i) lists_[i] = b[i];
    }
}

void JunctionLearner::add(uint64_t target_id, uint64_t target_start, std::span<const CigarOp> ops) {
    if (target_id >= lists_.size()) return;
    // The aligned bases of each block between introns; operations of length
    // 0 say nothing (and split no block).
    std::vector<uint64_t> block(1, 0);
    // For example, 20M 500N 8M gives blocks {20, 8}: the right end has fewer than
    // LEARN_MIN_OVERHANG bases, so that intron is not learned.
    for (const CigarOp& e : ops) {
        if (e.len == 0) continue;
        if (e.op == 'N') block.push_back(0);
        else if (aligned(e.op)) block.back() += e.len;
    }
    const auto rid = static_cast<uint32_t>(target_id);
    uint64_t t = target_start;
    size_t k = 0;
    for (const CigarOp& e : ops) {
        if (e.len == 0) continue;
        if (e.op == 'N') {
            // block[k] and block[k + 1] are the ends on either side of the k-th intron. The bound
            // keeps t + len within int32 for the casts below.
            if (block[k] >= LEARN_MIN_OVERHANG && block[k + 1] >= LEARN_MIN_OVERHANG && t + e.len <= UINT32_MAX / 2) {
                int32_t strand = 0;
                const auto ends = index_.get_region_nt4(rid, t, t + 2);
                const auto tail = index_.get_region_nt4(rid, t + e.len - 2, t + e.len);
                // The intron's first two and last two bases are tested against GT..AG (strand 1)
                // and CT..AC (strand -1).
                if (ends[0] == 2 && ends[1] == 3 && tail[0] == 0 && tail[1] == 2) strand = 1;
                if (ends[0] == 1 && ends[1] == 3 && tail[0] == 0 && tail[1] == 1) strand = -1;
                lists_[rid].push_back({static_cast<int32_t>(t), static_cast<int32_t>(t + e.len), strand});
            }
            ++k;
        }
        // Only operations that consume the target move t. Insertions and clips leave it where it
        // is.
        if (aligned(e.op) || e.op == 'D' || e.op == 'N') t += e.len;
    }
}

JunctionDb JunctionLearner::finish() && {
    for (auto& l : lists_) {
        // Stable: an intron there before keeps its strand.
        std::stable_sort(l.begin(), l.end(), [](const BedInterval& a, const BedInterval& b) {
            return a.start != b.start ? a.start < b.start : a.end < b.end;
        });
        // std::unique keeps the first of each equal (start, end) run, so a later duplicate's
        // strand is dropped.
        l.erase(std::unique(l.begin(), l.end(),
                            [](const BedInterval& a, const BedInterval& b) { return a.start == b.start && a.end == b.end; }),
                l.end());
    }
    JunctionDb db;
    db.data = std::move(lists_);
    return db;
}

}  // namespace tessiq
