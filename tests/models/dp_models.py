"""Plain dynamic programs and helpers for the DP kernel tests: independent
oracles written for clarity, not speed."""

import random

NEG = float("-inf")
ACGT = "ACGTN"


def enc(s):
    return bytes(ACGT.index(c) for c in s)


def matrix(match=2, mismatch=4, amb=1, transition=None):
    m = []
    for a in range(5):
        for b in range(5):
            if a == 4 or b == 4:
                m.append(-amb)
            elif a == b:
                m.append(match)
            elif transition is not None and {a, b} in ({0, 2}, {1, 3}):
                m.append(-transition)
            else:
                m.append(-mismatch)
    return m


def cigar_str(words):
    return "".join(f"{w >> 4}{'MIDNSHP=XB'[w & 15]}" for w in words)


def rand_seq(rng, n, amb=0.0):
    return bytes(4 if rng.random() < amb else rng.randrange(4) for _ in range(n))


def mutate(rng, seq, rate=0.1):
    out = bytearray()
    for b in seq:
        r = rng.random()
        if r < rate / 3:
            continue
        if r < 2 * rate / 3:
            out.append(rng.randrange(4))
        out.append(b if r >= rate else rng.randrange(4))
    return bytes(out)


def sub_score(mat, a, b, m=5):
    return mat[min(a, m - 1) * m + min(b, m - 1)]


def gap_cost(length, pairs):
    return min(q + length * e for q, e in pairs)


def global_affine(query, target, mat, pairs):
    """Global score with gap cost min over `pairs` of q + L*e (one pair: Gotoh,
    two: the two-piece model), one gap state per pair."""
    return affine_matrix(query, target, mat, pairs)[-1][-1]


def affine_matrix(query, target, mat, pairs):
    """The H matrix of global_affine: H[i + 1][j + 1] for target i, query j."""
    n, m = len(target), len(query)
    H = [[NEG] * (m + 1) for _ in range(n + 1)]
    E = [[[NEG] * (m + 1) for _ in range(n + 1)] for _ in pairs]
    F = [[[NEG] * (m + 1) for _ in range(n + 1)] for _ in pairs]
    H[0][0] = 0
    for i in range(1, n + 1):
        H[i][0] = -gap_cost(i, pairs)
    for j in range(1, m + 1):
        H[0][j] = -gap_cost(j, pairs)
    for i in range(1, n + 1):
        for j in range(1, m + 1):
            best = H[i - 1][j - 1] + sub_score(mat, target[i - 1], query[j - 1])
            for k, (q, e) in enumerate(pairs):
                E[k][i][j] = max(H[i - 1][j] - q - e, E[k][i - 1][j] - e)
                F[k][i][j] = max(H[i][j - 1] - q - e, F[k][i][j - 1] - e)
                best = max(best, E[k][i][j], F[k][i][j])
            H[i][j] = best
    return H



def affine_matrix_np(query, target, mat, pairs):
    """affine_matrix in NumPy rows, for sequences of thousands of bases. A
    horizontal gap never starts from a cell that a horizontal gap reached, so
    it is a running maximum over the row without it."""
    import numpy as np
    n, m = len(target), len(query)
    S = np.array(mat, dtype=np.int64).reshape(5, 5)
    qa = np.frombuffer(bytes(query), dtype=np.uint8).astype(np.intp)
    j = np.arange(m + 1, dtype=np.int64)
    low = -(1 << 50)

    def border(L):
        return -np.min([q + L * e for q, e in pairs], axis=0)

    H = np.empty((n + 1, m + 1), dtype=np.int64)
    H[0] = border(j)
    H[0, 0] = 0
    E = [np.full(m + 1, low, dtype=np.int64) for _ in pairs]
    for i in range(1, n + 1):
        prev = H[i - 1]
        h0 = np.empty(m + 1, dtype=np.int64)
        h0[0] = border(i)
        h0[1:] = prev[:-1] + S[target[i - 1], qa]
        for k, (q, e) in enumerate(pairs):
            E[k] = np.maximum(prev - q - e, E[k] - e)
            h0[1:] = np.maximum(h0[1:], E[k][1:])
        row = h0.copy()
        for q, e in pairs:
            # F[j] = max over k < j of h0[k] - q - e * (j - k)
            run = np.maximum.accumulate(h0 + e * j)
            row[1:] = np.maximum(row[1:], run[:-1] - q - e * j[1:])
        H[i] = row
    return H

def cigar_score(words, query, target, mat, pairs, intron=None):
    """Score of a global CIGAR; N runs cost intron(start, end)."""
    i = j = 0
    score = 0
    for w in words:
        ln, op = w >> 4, w & 15
        if op == 0:
            for k in range(ln):
                score += sub_score(mat, target[i + k], query[j + k])
            i += ln
            j += ln
        elif op == 1:
            score -= gap_cost(ln, pairs)
            j += ln
        elif op == 2:
            score -= gap_cost(ln, pairs)
            i += ln
        elif op == 3:
            score += intron(i, i + ln - 1)
            i += ln
    assert (i, j) == (len(target), len(query)), (i, j)
    return score


def splice_global(query, target, mat, q, e, q2, donor, acceptor):
    """Global score with an intron state: an intron over target bases s..f
    costs q2 - donor[s-1] - acceptor[f]; leading gaps cost min(q + e*len, q2)
    and a leading intron costs q2 - acceptor[f]."""
    return splice_matrix(query, target, mat, q, e, q2, donor, acceptor)[-1][-1]


def splice_matrix(query, target, mat, q, e, q2, donor, acceptor):
    """The H matrix of splice_global: H[i + 1][j + 1] for target i, query j."""
    n, m = len(target), len(query)
    H = [[NEG] * (m + 1) for _ in range(n + 1)]
    E = [[NEG] * (m + 1) for _ in range(n + 1)]
    F = [[NEG] * (m + 1) for _ in range(n + 1)]
    N = [[NEG] * (m + 1) for _ in range(n + 1)]
    H[0][0] = 0
    lead = lambda L: -min(q + e * L, q2)  # noqa: E731
    for i in range(1, n + 1):
        H[i][0] = lead(i)
    for j in range(1, m + 1):
        H[0][j] = lead(j)
    for i in range(1, n + 1):
        for j in range(0, m + 1):
            # intron covering target base i-1 (0-based), entered after row i-1
            opener = H[i - 1][j] - q2 + (donor[i - 2] if i >= 2 else 0)
            N[i][j] = max(opener, N[i - 1][j])
            if j == 0:
                continue
            E[i][j] = max(H[i - 1][j] - q - e, E[i - 1][j] - e)
            F[i][j] = max(H[i][j - 1] - q - e, F[i][j - 1] - e)
            H[i][j] = max(H[i - 1][j - 1] + sub_score(mat, target[i - 1], query[j - 1]),
                          E[i][j], F[i][j], N[i][j] + acceptor[i - 1])
    return H


def exact_maximum(H, qlen, tlen):
    """The maximum fields of the exact mode (no z-drop) from a full H matrix.
    Each anti-diagonal starts from its last cell and folds four interleaved
    lanes, lane 0 first, each lane keeping its first strictly greater cell,
    then the leftover cells; a new maximum must beat the old one strictly.
    The query-end and target-end maxima keep their first best cell."""
    out = {"max": 0, "max_t": -1, "max_q": -1}
    for r in range(qlen + tlen - 1):
        st, en = max(0, r - qlen + 1), min(tlen - 1, r)
        h = {t: H[t + 1][r - t + 1] for t in range(st, en + 1)}
        best, pos = h[en], en
        body = st + 4 * ((en - st) // 4)
        for k in range(4):
            lane = range(st + k, body, 4)
            if lane:
                top = max(h[t] for t in lane)
                if top > best:
                    best, pos = top, next(t for t in lane if h[t] == top)
        for t in range(body, en):
            if h[t] > best:
                best, pos = h[t], t
        if best > out["max"]:
            out.update(max=best, max_t=pos, max_q=r - pos)
    row = [H[t + 1][qlen] for t in range(tlen)]
    col = [H[tlen][j + 1] for j in range(qlen)]
    out.update(mqe=max(row), mqe_t=row.index(max(row)), mte=max(col), mte_q=col.index(max(col)))
    return out


def flanked(query, target):
    """A pair behind a shared 90-base prefix and before unrelated suffixes, so
    that a feature near its end lies mid-way along a 200-cell anti-diagonal."""
    r = random.Random(7)
    prefix, s1, s2 = rand_seq(r, 90), rand_seq(r, 96), rand_seq(r, 96)
    return prefix + query + s1[:92], prefix + target + s2[:90]


def smith_waterman(query, target, mat, gap_open, gap_extend):
    """Best local score and the set of (query_end, target_end) cells holding it."""
    n, m = len(target), len(query)
    best, cells = 0, set()
    Hp = [0] * (m + 1)
    Ep = [0] * (m + 1)
    for i in range(1, n + 1):
        H = [0] * (m + 1)
        E = [0] * (m + 1)
        f = 0
        for j in range(1, m + 1):
            E[j] = max(Ep[j] - gap_extend, Hp[j] - gap_open - gap_extend, 0)
            f = max(f - gap_extend, H[j - 1] - gap_open - gap_extend, 0)
            h = max(0, Hp[j - 1] + mat[target[i - 1] * 5 + query[j - 1]], E[j], f)
            H[j] = h
            if h > best:
                best, cells = h, set()
            if h == best and h > 0:
                cells.add((j - 1, i - 1))
        Hp, Ep = H, E
    return best, cells


def one_gap_pair(r, n, gap, edit_choices):
    """A query and a target one gap apart: n + gap random target bases, the
    query without `gap` of them at a random place (sometimes inside a run of
    one base, where several places score alike), a few substitutions (one
    of r.choice(edit_choices), now and then an N), and half the time the
    two swapped (an insertion instead of a deletion)."""
    t = bytearray(rand_seq(r, n + gap))
    i = r.randint(0, n)
    if r.random() < 0.3:
        run = slice(max(0, i - 4), i + gap + 4)
        t[run] = bytes([t[min(i, len(t) - 1)]]) * len(t[run])
    qs = bytearray(t[:i] + t[i + gap:])
    for _ in range(r.choice(edit_choices)):
        qs[r.randrange(len(qs))] = r.randrange(5 if r.random() < 0.1 else 4)
    qs, t = bytes(qs), bytes(t)
    return (t, qs) if r.random() < 0.5 else (qs, t)


def rng(seed):
    return random.Random(seed)


def effective_matrix(mat, generic, amb):
    """The 5 x 5 scores a kernel uses: the matrix itself with GENERIC_SCORE,
    else match (entry 0) on equal bases, mismatch (entry 1) on different
    ones and `amb` where either base is ambiguous."""
    if generic:
        return list(mat)
    return [amb if a == 4 or b == 4 else mat[0] if a == b else mat[1] for a in range(5) for b in range(5)]


def band_rows(qlen, tlen, w):
    """First and last target index of every anti-diagonal r = i + j inside a
    band of width w (floor halves of r - w + 1 and r + w), or None where the
    band has emptied (the kernels stop there)."""
    rows = []
    for r in range(qlen + tlen - 1):
        st = max(0, r - qlen + 1, (r - w + 1) // 2)
        en = min(tlen - 1, r, (r + w) // 2)
        if st > en:
            return None
        rows.append((st, en))
    return rows


def banded_affine(query, target, mat, pairs, w):
    """Global score over the paths whose cells all lie inside the band of
    width w (band_rows); cells outside are unreachable. Gap cost min over
    `pairs` of q + L*e, as in global_affine. None when the band empties
    before the last cell."""
    n, m = len(target), len(query)
    rows = band_rows(m, n, w)
    if rows is None:
        return None
    H = [[NEG] * (m + 1) for _ in range(n + 1)]
    E = [[[NEG] * (m + 1) for _ in range(n + 1)] for _ in pairs]
    F = [[[NEG] * (m + 1) for _ in range(n + 1)] for _ in pairs]
    H[0][0] = 0
    for i in range(1, n + 1):
        H[i][0] = -gap_cost(i, pairs)
    for j in range(1, m + 1):
        H[0][j] = -gap_cost(j, pairs)
    for r, (st, en) in enumerate(rows):
        for i in range(st, en + 1):
            j = r - i
            best = H[i][j] + sub_score(mat, target[i], query[j])
            for k, (q, e) in enumerate(pairs):
                E[k][i + 1][j + 1] = max(H[i][j + 1] - q - e, E[k][i][j + 1] - e)
                F[k][i + 1][j + 1] = max(H[i + 1][j] - q - e, F[k][i + 1][j] - e)
                best = max(best, E[k][i + 1][j + 1], F[k][i + 1][j + 1])
            H[i + 1][j + 1] = best
    return H[n][m]


def splice_sites(target, flags, noncan):
    """Donor and acceptor arrays of the splice kernel for a target in forward
    order (no REVERSE_CIGAR): the site fill everywhere, and with a strand
    flag the scores of the canonical-site rules, donor[s - 1] for an intron
    starting at s and acceptor[f] for one ending at f."""
    if flags & 0x800:
        sp, fill = (3, 5, 7, 10), -10
    elif flags & 0x400:
        sp, fill = (noncan // 2, noncan, noncan, noncan), -noncan
    else:
        sp, fill = (0, noncan, noncan, noncan), -noncan
    n = len(target)
    donor, acceptor = [fill] * n, [fill] * n
    if not flags & 0x300:
        return donor, acceptor
    s = "".join("ACGTN"[c] for c in target)
    pur, pyr = "AG", "CT"
    for t in range(0, n - 4):  # the intron starts at t + 1
        a = s[t + 1:t + 4]
        if flags & 0x100:
            donor[t] = (0 if a[:2] == "GT" and a[2] in pur else -sp[0] if a[:2] == "GT" and a[2] in pyr
                        else -sp[1] if a[:2] == "GC" else -sp[2] if a[:2] == "AT" else -sp[3])
        else:
            donor[t] = (0 if a[:2] == "CT" and a[2] in pur else -sp[0] if a[:2] == "CT" and a[2] in pyr
                        else -sp[2] if a[:2] == "GT" else -sp[3])
    for f in range(2, n):  # the intron ends at f
        a = s[f - 2:f + 1]
        if flags & 0x100:
            acceptor[f] = (0 if a[1:] == "AG" and a[0] in pyr else -sp[0] if a[1:] == "AG" and a[0] in pur
                           else -sp[2] if a[1:] == "AC" else -sp[3])
        else:
            acceptor[f] = (0 if a[1:] == "AC" and a[0] in pyr else -sp[0] if a[1:] == "AC" and a[0] in pur
                           else -sp[1] if a[1:] == "GC" else -sp[2] if a[1:] == "AT" else -sp[3])
    return donor, acceptor


def splice_cigar_score(words, query, target, mat, q, e, q2, donor, acceptor):
    """Score of a global spliced CIGAR under splice_global's model: an intron
    over s..f costs q2 - donor[s - 1] - acceptor[f], one opened from the top
    border (s = 0) has no donor term, and a leading gap (D, N or I before
    any aligned base) is a border gap of min(q + e*len, q2)."""
    i = j = 0
    score = 0
    for w in words:
        ln, op = w >> 4, w & 15
        if op == 0:
            score += sum(sub_score(mat, target[i + k], query[j + k]) for k in range(ln))
            i, j = i + ln, j + ln
        elif op in (1, 2) or i == j == 0:  # gaps; leading ones are border gaps
            score -= min(q + e * ln, q2) if i == j == 0 else q + e * ln
            i, j = (i, j + ln) if op == 1 else (i + ln, j)
        elif op == 3:
            score += -q2 + (donor[i - 1] if i > 0 else 0) + acceptor[i + ln - 1]
            i += ln
    assert (i, j) == (len(target), len(query)), (i, j)
    return score
