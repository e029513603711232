"""Plain models of base-level alignment steps, written from their rules alone
(no code shared with the library): anchor end trimming, the z-drop window,
the best-stretch ranking score, CIGAR spans and replays."""

import re

COMP = bytes.maketrans(b"ACGTNacgtn", b"TGCANtgcan")


def revcomp(s):
    return s.translate(COMP)[::-1]


def mutate(rng, s, rate):
    """ACGT text `s` with substitutions, deletions and insertions, each at
    `rate` / 3 per base."""
    out = bytearray()
    for c in s:
        r = rng.random()
        if r < rate / 3:
            out.append(rng.choice(b"ACGT"))
        elif r < 2 * rate / 3:
            continue
        elif r < rate:
            out += bytes([c, rng.choice(b"ACGT")])
        else:
            out.append(c)
    return bytes(out)


MAPPING_FIELDS = ["target_name", "target_id", "target_len", "target_start", "target_end", "query_start",
                  "query_end", "strand", "score", "mapq", "is_primary", "is_supplementary", "is_spliced",
                  "trans_strand", "matches", "block_len", "edit_distance", "divergence", "cigar", "cs", "md"]


def as_tuple(m):
    """Every property of a Mapping, CIGAR elements included, for comparing results."""
    return tuple(getattr(m, f) for f in MAPPING_FIELDS) + (
        None if m.cigar_ops is None else [(e.len, int(e.op)) for e in m.cigar_ops],)


def i32(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v & 0x80000000 else v


def pos(w):
    return i32(w)


def span(y):
    return (y >> 32) & 0xFF


def tdiv(a, b):
    """Integer division truncating toward zero."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def anchor(tpos, qpos, span_=15, rev=False, tid=0, flags=0):
    return ((1 << 63 if rev else 0) | tid << 32 | (tpos & 0xFFFFFFFF), flags | span_ << 32 | (qpos & 0xFFFFFFFF))


def fix_bad_ends(anchors, bw, min_match):
    n = len(anchors)
    if n <= 2:
        return 0, n
    X = [pos(x) for x, _ in anchors]
    Y = [pos(y) for _, y in anchors]
    S = [span(y) for _, y in anchors]
    long_join = [bool(y >> 40 & 1) for _, y in anchors]
    mlen = S[0] + sum(min(S[i], Y[i] - Y[i - 1], X[i] - X[i - 1]) for i in range(1, n))
    limit = min(max(bw, min_match), tdiv(mlen, 2))
    first, l, m = 0, S[0], S[0]
    for i in range(1, n - 1):
        if long_join[i]:
            break
        dr, dq = X[i] - X[i - 1], Y[i] - Y[i - 1]
        if abs(dr - dq) > tdiv(l, 2):
            first = i
        if l + min(dr, dq) >= 2 * bw:
            break
        m += min(S[i], min(dr, dq))
        if m >= limit:
            break
        l += min(dr, dq)
    count = n - first
    l = m = S[n - 1]
    i = n - 1
    while i > first + 1:
        if long_join[i]:
            break
        dr, dq = X[i] - X[i - 1], Y[i] - Y[i - 1]
        if abs(dr - dq) > tdiv(l, 2):
            count = i - first
        if l + min(dr, dq) >= 2 * bw:
            break
        m += min(S[i], min(dr, dq))
        if m >= limit:
            break
        l += min(dr, dq)
        i -= 1
    return first, count


def ops_of(cigar):
    return [(op, int(n)) for n, op in re.findall(r"(\d+)([MIDNSHX=])", cigar)]


def cigar_spans(cigar):
    q = t = 0
    for op, n in ops_of(cigar):
        if op in "M=X":
            q += n
            t += n
        elif op in "IS":
            q += n
        elif op in "DN":
            t += n
    return q, t


def largest_drop(query, target, cigar, mat, q, e):
    """The z-drop rule: (largest drop, its window ((t0, q0), (t1, q1)))."""
    score, best, bi, bj, i, j, drop, win = 0, -(1 << 31), -1, -1, 0, 0, 0, None

    def check(ti, qi):
        nonlocal best, bi, bj, drop, win
        if score < best:
            z = best - score - e * abs((ti - bi) - (qi - bj))
            if z > drop:
                drop, win = z, ((bi, bj), (ti, qi))
        else:
            best, bi, bj = score, ti, qi

    for op, n in ops_of(cigar):
        if op in "M=X":
            for k in range(n):
                score += mat[min(target[i + k], 4) * 5 + min(query[j + k], 4)]
                check(i + k, j + k)
            i += n
            j += n
        elif op in "IDN":
            score -= q + e * n
            if op == "I":
                j += n
            else:
                i += n
            check(i, j)
    return drop, win


def approx_log2(x):
    """The chain scorer's fast logarithm, on the float's bits."""
    import struct

    bits = struct.unpack("<I", struct.pack("<f", x))[0]
    e = float(((bits >> 23) & 255) - 128)
    m = struct.unpack("<f", struct.pack("<I", (bits & 0x807FFFFF) | 0x3F800000))[0]
    f = lambda v: struct.unpack("<f", struct.pack("<f", v))[0]  # noqa: E731
    r = f(m * f(-0.34484842))
    r = f(r + f(2.0246658))
    r = f(r * m)
    r = f(r + f(-0.6748776))
    return f(r + e)


def best_stretch(cigar, query, target, mat, q, e, log_gaps=True):
    """Best score of any stretch of the alignment (match runs scored, gaps
    charged, never below zero)."""
    s = best = 0.0
    i = j = 0
    for op, n in ops_of(cigar):
        if op in "M=X":
            for _ in range(n):
                qb = query[j] if j < len(query) else 4
                tb = target[i] if i < len(target) else 4
                s += mat[min(tb, 4) * 5 + min(qb, 4)]
                if s < 0:
                    s = 0.0
                else:
                    best = max(best, s)
                i += 1
                j += 1
        elif op in "ID":
            cost = q + e * float(approx_log2(float(n + 1))) if log_gaps else q + e
            s = max(0.0, s - cost)
            if op == "I":
                j += n
            else:
                i += n
        elif op == "N":
            i += n
    return int(best + 0.499) if cigar else 0


def replay_cs(cs, target):
    """The query bases an alignment's cs string spells out over `target`."""
    out, ti = [], 0
    for m in re.finditer(r":(\d+)|\*([a-z])([a-z])|\+([a-z]+)|-([a-z]+)|~[a-z]{2}(\d+)[a-z]{2}", cs):
        if m.group(1):
            k = int(m.group(1))
            out.append(target[ti : ti + k])
            ti += k
        elif m.group(2):
            out.append(m.group(3).upper().encode())
            ti += 1
        elif m.group(4):
            out.append(m.group(4).upper().encode())
        elif m.group(5):
            ti += len(m.group(5))
        else:
            ti += int(m.group(6))
    return b"".join(out), ti



def seed_filter_marks(anchors, max_gap):
    """Bits 40 (long join) and 41 (ignore) that the two seed filters set."""
    n = len(anchors)
    X = [pos(x) for x, _ in anchors]
    Y = [pos(y) for _, y in anchors]
    S = [span(y) for _, y in anchors]
    marks = [0] * n

    def gap(i):
        return (Y[i] - Y[i - 1]) - (X[i] - X[i - 1])

    ext = tdiv(max_gap, 2)
    # Pass 1: stretches whose insertions and deletions nearly cancel.
    K = [i for i in range(1, n) if abs(gap(i)) > 10]
    if len(K) >= 2:
        best, best_k, best_l = 0, -1, -1
        for k in range(len(K) + 1):
            if k == len(K) or k >= best_l:
                if best_l > 0:
                    for i in range(K[best_k], K[best_l]):
                        marks[i] |= 2
                best, best_k, best_l = 0, -1, -1
                if k == len(K):
                    break
            ins = dele = 0
            g = gap(K[k])
            ins, dele = (g, 0) if g > 0 else (0, -g)
            q0, r0 = Y[K[k] - 1], X[K[k] - 1]
            top, top_l = 0, -1
            for l in range(k + 1, min(k + 10, len(K) - 1) + 1):
                j = K[l]
                if Y[j] - q0 > ext or X[j] - r0 > ext:
                    break
                g = gap(j)
                if g > 0:
                    ins += g
                else:
                    dele -= g
                d = ins + dele - abs(ins - dele)
                if d > top:
                    top, top_l = d, l
            if top > 40 and top > best:
                best, best_k, best_l = top, k, top_l
    # Pass 2: a run of large gaps closer together than they are long.
    K = [i for i in range(1, n) if abs(gap(i)) > 30]
    if len(K) >= 2:
        k = 0
        while k < len(K):
            i = K[k]
            g1, re1, qe1 = abs(gap(i)), X[i], Y[i]
            l = k + 1
            while l < len(K):
                j = K[l]
                if Y[j] - qe1 > ext or X[j] - re1 > ext:
                    break
                g2 = abs(gap(j))
                m = min(X[j - 1] + S[j - 1] - re1, Y[j - 1] + S[j - 1] - qe1)
                if m > g1 + g2:
                    break
                re1, qe1, g1 = X[j], Y[j], g2
                l += 1
            if l > k + 1:
                for j in range(K[k], K[l - 1]):
                    marks[j] |= 2
                marks[K[l - 1]] |= 1
            k = l
    return marks
