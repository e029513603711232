/*
 * Chains anchors with a balanced search tree that answers range-minimum queries, instead of
 * scanning every predecessor. RmqTree is an AVL tree over (query position, anchor index) keys,
 * stored in one node vector with a free list. Each node carries a priority and the index of the
 * lowest-priority node in its subtree, which insert, erase and the rotations keep current.
 * chain_anchors_rmq fills one tree over the max_gap window and, optionally, a second over a
 * shorter inner window. For each anchor the first tree yields one best-priority predecessor and
 * the second is walked backward under the skip rule, before chain_backtrack and compact_chains
 * extract chains from ChainingBuffers.
 */
#include "align/chain_rmq.h"

#include <algorithm>

namespace tessiq {

namespace {
// -1, 0, 1 as (y, i) orders against the node's key.
inline int compare_key(int32_t y, uint32_t i, const AvlNode& n) {
    // Lexicographic on (y signed, i unsigned): a bound with i = 0 sorts before, and one with i =
    // 0xffffffff after, any other key of equal y.
    if (y != n.y) return y < n.y ? -1 : 1;
    if (i != n.i) return i < n.i ? -1 : 1;
    return 0;
}
}  // namespace

RmqTree::RmqTree() { nodes_.reserve(256); }

// Pops a slot from the free list that erase threads through the right field, else appends;
// appending may move the vector, so callers index nodes_ afresh instead of holding references. The
// node starts as a detached leaf, balance 0, its own submin.
uint32_t RmqTree::alloc(int32_t y, uint32_t i, double priority) {
    uint32_t k;
    if (free_ != AVL_NIL) {
        k = free_;
        free_ = nodes_[k].right;
    } else {
        k = static_cast<uint32_t>(nodes_.size());
        nodes_.emplace_back();
    }
    nodes_[k] = AvlNode{priority, y, i, AVL_NIL, AVL_NIL, AVL_NIL, k, 0};
    return k;
}

// Needs the children's submins to be current already. On equal priority the right subtree's
// minimum wins over the left's, and the left's over the node itself.
void RmqTree::update_submin(uint32_t k) {
    AvlNode& n = nodes_[k];
    uint32_t best = k;
    if (n.left != AVL_NIL) {
        const uint32_t s = nodes_[n.left].submin;
        if (!(n.priority < nodes_[s].priority)) best = s;
    }
    if (n.right != AVL_NIL) {
        const uint32_t s = nodes_[n.right].submin;
        if (nodes_[s].priority <= nodes_[best].priority) best = s;
    }
    n.submin = best;
}

void RmqTree::replace_child(uint32_t parent, uint32_t old_child, uint32_t new_child) {
    if (new_child != AVL_NIL) nodes_[new_child].parent = parent;
    if (parent == AVL_NIL)
        root_ = new_child;
    else if (nodes_[parent].left == old_child)
        nodes_[parent].left = new_child;
    else
        nodes_[parent].right = new_child;
}

// The node that becomes the subtree root covers the same elements and takes
// over the old root's submin; the old root is recomputed from its children.
uint32_t RmqTree::rotate_left(uint32_t k) {
    const uint32_t r = nodes_[k].right;
    const uint32_t parent = nodes_[k].parent;
    nodes_[k].right = nodes_[r].left;
    if (nodes_[r].left != AVL_NIL) nodes_[nodes_[r].left].parent = k;
    nodes_[r].left = k;
    nodes_[k].parent = r;
    replace_child(parent, k, r);
    nodes_[r].submin = nodes_[k].submin;
    update_submin(k);
    return r;
}

uint32_t RmqTree::rotate_right(uint32_t k) {
    const uint32_t l = nodes_[k].left;
    const uint32_t parent = nodes_[k].parent;
    nodes_[k].left = nodes_[l].right;
    if (nodes_[l].right != AVL_NIL) nodes_[nodes_[l].right].parent = k;
    nodes_[l].right = k;
    nodes_[k].parent = l;
    replace_child(parent, k, l);
    nodes_[l].submin = nodes_[k].submin;
    update_submin(k);
    return l;
}

// Balance is right height minus left height; k is at +2 or -2. Returns the new subtree root. A
// single rotation over a level child (possible only after erase) leaves k at +1 or -1 and the top
// at the opposite sign, keeping the subtree's height.
uint32_t RmqTree::rebalance(uint32_t k) {
    if (nodes_[k].balance > 0) {
        const uint32_t r = nodes_[k].right;
        if (nodes_[r].balance >= 0) {  // single rotation
            const int8_t rb = nodes_[r].balance;
            const uint32_t top = rotate_left(k);
            nodes_[k].balance = static_cast<int8_t>(rb == 0 ? 1 : 0);
            nodes_[top].balance = static_cast<int8_t>(rb == 0 ? -1 : 0);
            return top;
        }
        const uint32_t rl = nodes_[r].left;  // double rotation
        const int8_t b = nodes_[rl].balance;
        rotate_right(r);
        const uint32_t top = rotate_left(k);
        nodes_[k].balance = static_cast<int8_t>(b > 0 ? -1 : 0);
        nodes_[r].balance = static_cast<int8_t>(b < 0 ? 1 : 0);
        nodes_[top].balance = 0;
        return top;
    }
    const uint32_t l = nodes_[k].left;
    if (nodes_[l].balance <= 0) {
        const int8_t lb = nodes_[l].balance;
        const uint32_t top = rotate_right(k);
        nodes_[k].balance = static_cast<int8_t>(lb == 0 ? -1 : 0);
        nodes_[top].balance = static_cast<int8_t>(lb == 0 ? 1 : 0);
        return top;
    }
    const uint32_t lr = nodes_[l].right;
    const int8_t b = nodes_[lr].balance;
    rotate_left(l);
    const uint32_t top = rotate_right(k);
    nodes_[k].balance = static_cast<int8_t>(b < 0 ? 1 : 0);
    nodes_[l].balance = static_cast<int8_t>(b > 0 ? -1 : 0);
    nodes_[top].balance = 0;
    return top;
}

void RmqTree::insert_elem(int32_t y, uint32_t i, double priority) {
    const uint32_t k = alloc(y, i, priority);
    ++size_;
    if (root_ == AVL_NIL) {
        root_ = k;
        return;
    }
    uint32_t cur = root_, parent = AVL_NIL;
    bool left = false;
    while (cur != AVL_NIL) {
        parent = cur;
        left = compare_key(y, i, nodes_[cur]) < 0;  // equal keys go right
        cur = left ? nodes_[cur].left : nodes_[cur].right;
    }
    nodes_[k].parent = parent;
    (left ? nodes_[parent].left : nodes_[parent].right) = k;
    // Done for the whole path before any rotation, since rotate_left and rotate_right copy and
    // recompute submins from these.
    for (uint32_t a = parent; a != AVL_NIL; a = nodes_[a].parent) update_submin(a);
    // Retrace: the subtree under `child` grew by one level.
    uint32_t child = k;
    for (uint32_t a = parent; a != AVL_NIL; child = a, a = nodes_[a].parent) {
        nodes_[a].balance = static_cast<int8_t>(nodes_[a].balance + (nodes_[a].left == child ? -1 : 1));
        if (nodes_[a].balance == 0) break;
        // After an insert one rotation restores the subtree's former height, so nothing above
        // changes.
        if (nodes_[a].balance == 2 || nodes_[a].balance == -2) {
            rebalance(a);
            break;
        }
    }
}

// A missing key is ignored. With two children the node takes its in-order successor's element and
// the successor's slot is unlinked instead, so an element can move to another node index: node ids
// do not survive an erase.
void RmqTree::erase(int32_t y, uint32_t i) {
    uint32_t k = root_;
    while (k != AVL_NIL) {
        const int c = compare_key(y, i, nodes_[k]);
        if (c == 0) break;
        k = c < 0 ? nodes_[k].left : nodes_[k].right;
    }
    if (k == AVL_NIL) return;
    if (nodes_[k].left != AVL_NIL && nodes_[k].right != AVL_NIL) {
        uint32_t s = nodes_[k].right;
        while (nodes_[s].left != AVL_NIL) s = nodes_[s].left;
        nodes_[k].y = nodes_[s].y;
        nodes_[k].i = nodes_[s].i;
        nodes_[k].priority = nodes_[s].priority;
        k = s;
    }
    const uint32_t child = nodes_[k].left != AVL_NIL ? nodes_[k].left : nodes_[k].right;
    uint32_t parent = nodes_[k].parent;
    // Read before replace_child: with a null child, both of parent's links could be AVL_NIL
    // afterwards and the side would be lost.
    bool from_left = parent != AVL_NIL && nodes_[parent].left == k;
    replace_child(parent, k, child);
    nodes_[k].right = free_;
    free_ = k;
    --size_;
    // Walk to the root: balance factors while the height keeps shrinking,
    // submins all the way.
    bool shrinking = true;
    while (parent != AVL_NIL) {
        uint32_t a = parent;
        if (shrinking) {
            nodes_[a].balance = static_cast<int8_t>(nodes_[a].balance + (from_left ? 1 : -1));
            if (nodes_[a].balance == 1 || nodes_[a].balance == -1) {
                shrinking = false;  // height unchanged
            } else if (nodes_[a].balance == 2 || nodes_[a].balance == -2) {
                a = rebalance(a);
                // Nonzero balance after the rotation means the subtree kept its height; balance 0
                // means it is one shorter and ancestors still need adjusting.
                if (nodes_[a].balance != 0) shrinking = false;
            }
        }
        // Every ancestor lost the removed priority, and in the two-children case one of them now
        // holds the successor's, so this runs up to the root.
        update_submin(a);
        parent = nodes_[a].parent;
        from_left = parent != AVL_NIL && nodes_[parent].left == a;
    }
}

// Least-priority node with key between (lo_y, lo_i) and (hi_y, hi_i), both inclusive; AVL_NIL when
// the range is empty or hi sorts below lo.
uint32_t RmqTree::range_min(int32_t lo_y, uint32_t lo_i, int32_t hi_y, uint32_t hi_i) const {
    // The search paths of lo and hi share their nodes down to the split
    // node, where lo goes left or stops and hi goes right or stops; they
    // are walked once together and then each on its own, lo's first, so
    // that candidates are offered in the order of the two recorded paths.
    uint32_t split = root_;
    int c_lo = 0, c_hi = 0;
    for (; split != AVL_NIL; split = c_lo < 0 ? nodes_[split].left : nodes_[split].right) {
        c_lo = compare_key(lo_y, lo_i, nodes_[split]);
        c_hi = compare_key(hi_y, hi_i, nodes_[split]);
        if (c_lo <= 0 && c_hi >= 0) break;
        // Differing signs here only arise when hi sorts below lo.
        if (c_lo != c_hi) return AVL_NIL;
    }
    if (split == AVL_NIL) return AVL_NIL;
    uint32_t best = split;
    auto offer = [&](uint32_t k) {
        if (k != AVL_NIL && nodes_[k].priority < nodes_[best].priority) best = k;
    };
    if (c_lo < 0) {
        for (uint32_t k = nodes_[split].left; k != AVL_NIL;) {
            const int c = compare_key(lo_y, lo_i, nodes_[k]);
            if (c > 0) {
                k = nodes_[k].right;
                continue;
            }
            offer(k);
            // This node is at least lo and below the split node, so its whole right subtree is in
            // range and its submin stands for all of it.
            if (nodes_[k].right != AVL_NIL) offer(nodes_[nodes_[k].right].submin);
            if (c == 0) break;
            k = nodes_[k].left;
        }
    }
    if (c_hi > 0) {
        for (uint32_t k = nodes_[split].right; k != AVL_NIL;) {
            const int c = compare_key(hi_y, hi_i, nodes_[k]);
            if (c < 0) {
                k = nodes_[k].left;
                continue;
            }
            offer(k);
            if (nodes_[k].left != AVL_NIL) offer(nodes_[nodes_[k].left].submin);
            if (c == 0) break;
            k = nodes_[k].right;
        }
    }
    return best;
}

// Node with the greatest key strictly below (y, i), or AVL_NIL.
uint32_t RmqTree::last_below(int32_t y, uint32_t i) const {
    uint32_t best = AVL_NIL;
    for (uint32_t k = root_; k != AVL_NIL;) {
        if (compare_key(y, i, nodes_[k]) > 0) {
            best = k;
            k = nodes_[k].right;
        } else {
            k = nodes_[k].left;
        }
    }
    return best;
}

uint32_t RmqTree::prev(uint32_t k) const {
    if (nodes_[k].left != AVL_NIL) {
        k = nodes_[k].left;
        while (nodes_[k].right != AVL_NIL) k = nodes_[k].right;
        return k;
    }
    uint32_t p = nodes_[k].parent;
    while (p != AVL_NIL && nodes_[p].left == k) k = p, p = nodes_[p].parent;
    return p;
}

namespace {
struct SimpleScore {
    int32_t sc;
    int32_t width;
    bool exact;
};

// Like link_score without its reach and bandwidth checks (the caller tests width against the
// bandwidth), always charging the linear part plus half the logarithmic part. For span_j 15, dq
// 20, dr 23, chn_pen_skip 0, chn_pen_gap 0.1: dd 3, dg 20, sc starts at 15, penalty 0.3 + 0.5 *
// approx_log2(4) (about 2), about 1.3, truncated to 1, so sc is 14.
SimpleScore simple_score(const Minimizer& ai, const Minimizer& aj, const ChainingParams& params) {
    const int32_t dq = sub32(anchor_qpos(ai), anchor_qpos(aj));
    const int32_t dr = sub32(anchor_tpos(ai), anchor_tpos(aj));
    const int32_t dd = abs32(sub32(dr, dq));
    const int32_t span_j = anchor_span(aj);
    const int32_t dg = std::min(dr, dq);
    int32_t sc = std::min(span_j, dg);
    // On the diagonal and within j's span: no penalty applies, and the caller then skips the inner
    // walk.
    const bool exact = dd == 0 && dg <= span_j;
    if (dd > 0 || dq > span_j) {
        const float lg = gap_log2(dd);
        const float pen = static_cast<float>(dg) * params.chn_pen_skip +
                          static_cast<float>(dd) * params.chn_pen_gap + 0.5f * lg;
        // Wraps, not overflows, when an extreme penalty saturates.
        sc = sub32(sc, saturating_f2i(pen));
    }
    return {sc, dd, exact};
}
}  // namespace

ChainResult chain_anchors_rmq(const ChainingParams& params, const Minimizer* a, size_t n,
                              ChainingBuffers& b) {
    if (n == 0) return {};
    const int32_t bw = params.bandwidth;
    const int32_t max_dist = std::max(params.max_gap, bw);
    // Kept within [0, max_dist]; 0 turns the inner tree off.
    const int32_t inner = std::clamp(params.rmq_inner_dist, 0, std::max(max_dist, 0));
    const int64_t cap = params.rmq_size_cap;
    RmqTree tree, inner_tree;
    const bool has_inner = inner > 0;
    chain_detail::prepare(b, n);
    int32_t* f = b.f.data();
    int32_t* p = b.p.data();
    int32_t* t = b.t.data();
    const double half_gap = 0.5 * static_cast<double>(params.chn_pen_gap);
    size_t st = 0, st_inner = 0, i0 = 0;
    const auto beyond = [&](size_t j, size_t i, int32_t dist) {
        return anchor_tkey(a[j]) != anchor_tkey(a[i]) ||
               a[i].x > a[j].x + static_cast<uint64_t>(static_cast<int64_t>(dist));
    };
    for (size_t i = 0; i < n; ++i) {
        int32_t max_f = anchor_span(a[i]), max_j = -1;
        // Anchors of the previous x value become candidates; anchors with
        // the same x never precede each other.
        if (i0 < i && a[i0].x != a[i].x) {
            for (size_t j = i0; j < i; ++j) {
                const int32_t pos_sum = static_cast<int32_t>(
                    static_cast<uint32_t>(anchor_tpos(a[j])) + static_cast<uint32_t>(anchor_qpos(a[j])));
                // A higher f[j] plus half the gap penalty times (tpos + qpos) gives a lower
                // priority, so range_min returns the candidate with the largest such value.
                // pos_sum is added in 32 bits and may wrap.
                const double priority = -(static_cast<double>(f[j]) + pos_sum * half_gap);
                tree.insert_elem(anchor_qpos(a[j]), static_cast<uint32_t>(j), priority);
                if (has_inner)
                    inner_tree.insert_elem(anchor_qpos(a[j]), static_cast<uint32_t>(j), priority);
            }
            i0 = i;
        }
        // Anchors leave in x order, once out of reach or while the tree holds more than
        // rmq_size_cap elements.
        while (st < i && (beyond(st, i, max_dist) || static_cast<int64_t>(tree.size()) > cap)) {
            tree.erase(anchor_qpos(a[st]), static_cast<uint32_t>(st));
            ++st;
        }
        if (has_inner) {
            while (st_inner < i &&
                   (beyond(st_inner, i, inner) || static_cast<int64_t>(inner_tree.size()) > cap)) {
                inner_tree.erase(anchor_qpos(a[st_inner]), static_cast<uint32_t>(st_inner));
                ++st_inner;
            }
        }
        const int32_t qi = anchor_qpos(a[i]);
        const int32_t lo_y = sub32(qi, max_dist);
        // The index parts of the bounds leave out qpos equal to qi - max_dist and, bar index 0,
        // qpos equal to qi: for qi 100 and max_dist 5000 the query covers qpos -4899 to 99.
        const uint32_t hit = tree.range_min(lo_y, 0xffffffffu, qi, 0);
        if (hit != AVL_NIL) {
            const size_t j = tree.node(hit).i;
            const SimpleScore s = simple_score(a[i], a[j], params);
            if (s.width <= bw && s.sc + f[j] > max_f) max_f = s.sc + f[j], max_j = static_cast<int32_t>(j);
            if (!s.exact && has_inner && qi > 0) {
                int32_t n_skip = 0;
                const int64_t floor_y = int64_t{qi} - inner;
                // Visits keys downward from just below (qi, 0) until qpos drops under qi - inner,
                // taken in 64 bits so it cannot wrap. It keeps PredecessorWalk's skip rule: t
                // marks the predecessors of candidates already seen for i, and more than
                // max_chain_skip non-improving marked candidates end the walk.
                for (uint32_t k = inner_tree.last_below(qi, 0); k != AVL_NIL; k = inner_tree.prev(k)) {
                    if (inner_tree.node(k).y < floor_y) break;
                    const size_t jj = inner_tree.node(k).i;
                    const SimpleScore r = simple_score(a[i], a[jj], params);
                    if (r.width > bw) continue;
                    if (r.sc + f[jj] > max_f) {
                        max_f = r.sc + f[jj], max_j = static_cast<int32_t>(jj);
                        if (n_skip > 0) --n_skip;
                    } else if (t[jj] == static_cast<int32_t>(i)) {
                        if (++n_skip > params.max_chain_skip) break;
                    }
                    if (p[jj] >= 0) t[p[jj]] = static_cast<int32_t>(i);
                }
            }
        }
        f[i] = max_f;
        p[i] = max_j;
    }
    // The bandwidth serves as max_drop, as in the non-cDNA chainers.
    const Backtrack bt = chain_backtrack(n, b, params.min_cnt, params.min_chain_score, bw);
    return compact_chains(a, bt, b.v);
}

}  // namespace tessiq
