"""Writes the seed corpus of the mapping fuzz targets (tests/fuzz/corpus/).

A map seed is: preset byte, switch byte (bits 5-7: length cap), then a byte
program (see build_query in map_common.h). An options seed is a map seed behind a block
of option edits (see fuzz_options.cpp), here all no-ops or small changes."""

import os
import struct
import sys

here = os.path.dirname(os.path.abspath(__file__))


def w(v):
    return struct.pack("<H", v)


def fwd(t, a, n):
    return bytes([1 | t << 3]) + w(a) + w(n // 4)


def rev(t, a, n):
    return bytes([2 | t << 3]) + w(a) + w(n // 4)


PROGRAMS = {
    "long": fwd(0, 1000, 6000) + bytes([7 | 9 << 3, 5]),
    "reverse": rev(0, 9000, 3000),
    "spliced": fwd(0, 3400, 600) + fwd(0, 4502, 700) + fwd(0, 5702, 800),
    "short": fwd(0, 2100, 152),
    "short_rev_lower": rev(1, 4000, 152) + bytes([5]) + w(10) + w(40),
    "chimera": fwd(0, 500, 2000) + rev(1, 100, 2000),
    "inversion": fwd(0, 19000, 2000) + rev(0, 21000, 1000) + fwd(0, 22000, 1500),
    "asm": fwd(0, 0, 20000) + bytes([6]) + w(5000) + bytes([200]),
    "homopolymer_n": fwd(0, 14000, 1000) + bytes([3]) + b"N" + w(500) + fwd(0, 15300, 2000),
    "junk": bytes([0, 40]) + bytes(range(200, 240)) + bytes([3]) + b"A" + w(3000),
    "repeat_tail": fwd(0, 18000, 400) + bytes([4]) + w(200) + bytes([40]),
    "long_run": bytes([3 | 7 << 3]) + b"C" + w(50000),
}


LONG = ("long", "chimera", "inversion", "asm", "long_run")


def main():
    for target in ("map", "options"):
        d = os.path.join(here, "corpus", target)
        os.makedirs(d, exist_ok=True)
        for p in range(9):
            for name, prog in PROGRAMS.items():
                if (p + len(name)) % 3 and name not in ("spliced", "short", "long"):
                    continue  # every program with a few presets, keeps the corpus small
                sw = 0b110 | (1 if p in (4, 5) else 0)
                if name in LONG:
                    sw |= 7 << 5  # the largest length cap
                body = bytes([p, sw]) + prog
                if target == "options":
                    # Options block: count byte, then (field, kind, value) edits.
                    body = bytes([2, 0, 0]) + struct.pack("<q", 0) + bytes([7, 1]) + struct.pack("<q", 3) + body
                with open(os.path.join(d, f"{p}_{name}"), "wb") as f:
                    f.write(body)
        with open(os.path.join(d, "raw"), "wb") as f:
            f.write((b"" if target == "map" else b"\x00") + bytes([0, 8]) + b"ACGTNacgtn" * 30)


if __name__ == "__main__":
    sys.exit(main())
