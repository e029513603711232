"""Cell updates per second (GCUPS) of every DP kernel variant, and the
kernels side by side with parasail (pip install parasail) on the same pairs.

    python bench/bench_dp.py [--quick] [--reps N]

Sequences are synthetic: a random target and a copy with ~10% substitutions
and small indels, fixed seed. Score-only and traceback, extension and global
mode, lengths 1 kb and 10 kb, bands 100, 500 and unbanded (the splice kernel
is always unbanded). GCUPS counts the cells inside the band.

Every figure is a median over --reps rounds in which all contenders of a row
run one after the other (A B C A B C ...), so that the noise of a shared
machine falls on all of them alike; ranges are printed where it matters.
parasail picks its own instruction set at run time (AVX2 on a machine with
AVX2: it has no AVX-512 kernels); tessiq's AVX2 and AVX-512 variants are
called by name, so both are shown.
"""

import argparse
import random
import statistics
import time

import tessiqpy._testing as T
import results as R

SINGLE = ["extend_single_affine_scalar", "extend_single_affine_sse2",
          "extend_single_affine41_impl", "extend_single_affine_avx2_fn",
          "extend_single_affine_avx512_fn"]
DUAL = ["extend_dual_affine_scalar", "extend_dual_affine2_impl", "extend_dual_affine41_impl",
        "extend_dual_affine_avx2_fn", "extend_dual_affine_avx512_fn"]
SPLICE = ["extend_splice_scalar", "extend_splice_sse2", "extend_splice41_impl",
          "extend_splice_avx2_fn", "extend_splice_avx512_fn"]


def matrix(match=2, mismatch=4, amb=1):
    return [-amb if a == 4 or b == 4 else match if a == b else -mismatch
            for a in range(5) for b in range(5)]


def make_pair(n, seed=1):
    r = random.Random(seed)
    t = bytes(r.randrange(4) for _ in range(n))
    q = bytearray()
    for b in t:
        x = r.random()
        if x < 0.01:
            continue
        if x < 0.02:
            q.append(r.randrange(4))
        q.append(r.randrange(4) if x > 0.92 else b)
    return bytes(q[:n]), t


def band_cells(qlen, tlen, w):
    if w < 0:
        return qlen * tlen
    total = 0
    for r in range(qlen + tlen - 1):
        st = max(0, r - qlen + 1, (r - w + 1) >> 1)
        en = min(tlen - 1, r, (r + w) >> 1)
        if st > en:
            break
        total += en - st + 1
    return total


def once(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def interleaved(calls, reps):
    """{name: [seconds per round]}, the calls run in turn within each round."""
    times = {name: [] for name in calls}
    for _ in range(reps):
        for name, fn in calls.items():
            times[name].append(once(fn))
    return times


def kernel_call(fam, name, qs, ts, mat, w, flags):
    f = getattr(T, name)
    if fam == "single":
        return lambda: f(qs, ts, 5, mat, 4, 2, w, 400, 0, flags)
    if fam == "dual":
        return lambda: f(qs, ts, 5, mat, 4, 2, 24, 1, w, 400, 0, flags)
    return lambda: f(qs, ts, 5, mat, 2, 1, 32, 9, 400, 0, 9, 5, flags | 0x100)


def variants_table(args, mat, feats):
    lengths = [10000] if args.quick else [1000, 10000]
    bands = [-1] if args.quick else [100, 500, -1]
    print("GCUPS per variant (median of interleaved rounds); ratios to scalar")
    print(f"{'family':6} {'len':>6} {'band':>5} {'mode':4} {'out':5} | "
          f"{'scalar':>7} {'SSE2':>7} {'SSE4.1':>7} {'AVX2':>7} {'AVX-512':>7} | ratios")
    for n in lengths:
        qs, ts = make_pair(n)
        for fam, names in (("single", SINGLE), ("dual", DUAL), ("splice", SPLICE)):
            for w in (bands if fam != "splice" else [-1]):
                cells = band_cells(len(qs), len(ts), w)
                for mode, mflags in (("ext", 0x40), ("glob", 0)):
                    for tb in ("score", "cigar"):
                        flags = mflags | (0x01 if tb == "score" else 0)
                        if fam != "single":
                            flags |= 0x08 if mode == "ext" else 0
                        vec = {nm: kernel_call(fam, nm, qs, ts, mat, w, flags) for nm in names[1:]
                               if "avx512" not in nm or feats["avx512bw"]}
                        times = interleaved(vec, args.reps)
                        scalar = statistics.median(interleaved(
                            {names[0]: kernel_call(fam, names[0], qs, ts, mat, w, flags)},
                            1 if n >= 10000 else args.reps)[names[0]])
                        med = {names[0]: scalar, **{k: statistics.median(v) for k, v in times.items()}}
                        line = " ".join(f"{cells / med[nm] / 1e9:7.3f}" if nm in med else f"{'-':>7}"
                                        for nm in names)
                        ratios = " ".join(f"{scalar / med[nm]:5.1f}x" for nm in names[1:] if nm in med)
                        print(f"{fam:6} {n:6} {('none' if w < 0 else w):>5} {mode:4} {tb:5} | {line} | {ratios}",
                              flush=True)


def parasail_table(args, mat, feats):
    try:
        import parasail
    except ImportError:
        print("parasail not installed: pip install parasail")
        return
    pm = parasail.matrix_create("ACGT", 2, -4)
    print("\nbeside parasail (single affine, gap of length L costs 4 + 2L; parasail open 6, extend 2),"
          " medians of interleaved rounds; ratio = parasail time / tessiq time (range over rounds)")
    print(f"{'len':>6} {'task':<22} {'parasail best':<22} {'GCUPS':>7} | {'tessiq AVX2':>11} {'ratio':>18} | "
          f"{'tessiq AVX-512':>14} {'ratio':>18}")
    lengths = [1000, 10000] if not args.quick else [10000]
    tasks = [
        ("global, score", ["nw_striped_16", "nw_scan_16", "nw_diag_16"], 0x01),
        ("global, traceback", ["nw_trace_striped_16", "nw_trace_scan_16", "nw_trace_diag_16"], 0x00),
        ("local/extend, score", ["sw_striped_16", "sw_scan_16", "sw_diag_16"], 0x41),
    ]
    for n in lengths:
        qs, ts = make_pair(n)
        qa, ta = ("".join("ACGT"[c] for c in s) for s in (qs, ts))
        for label, fns, flags in tasks:
            # parasail's fastest function for this task, chosen on a first pass
            best_fn = min(fns, key=lambda f: min(once(lambda: getattr(parasail, f)(qa, ta, 6, 2, pm))
                                                 for _ in range(2)))
            calls = {"parasail": lambda: getattr(parasail, best_fn)(qa, ta, 6, 2, pm),
                     "avx2": kernel_call("single", "extend_single_affine_avx2_fn", qs, ts, mat, -1, flags)}
            if feats["avx512bw"]:
                calls["avx512"] = kernel_call("single", "extend_single_affine_avx512_fn", qs, ts, mat, -1, flags)
            times = interleaved(calls, args.reps)
            p = statistics.median(times["parasail"])
            cells = []
            for key in ("avx2", "avx512"):
                if key not in times:
                    cells.append(f"{'-':>11} {'':>18}")
                    continue
                t = statistics.median(times[key])
                rs = sorted(a / b for a, b in zip(times["parasail"], times[key]))
                cells.append(f"{n * n / t / 1e9:>8.3f} GC {p / t:>6.2f}x ({rs[0]:.2f}-{rs[-1]:.2f})")
            print(f"{n:>6} {label:<22} {best_fn:<22} {n * n / p / 1e9:>7.3f} | {cells[0]} | {cells[1]}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="10 kb unbanded only")
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--only", choices=["variants", "parasail"], default=None)
    args = ap.parse_args()
    mat = matrix()
    feats = T.cpu_features()
    if args.only != "parasail":
        variants_table(args, mat, feats)
    if args.only != "variants":
        parasail_table(args, mat, feats)


if __name__ == "__main__":
    with R.recorded("dp"):
        main()
