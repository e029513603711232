"""A reader of the mapped index format written from its layout alone (header,
array table, arrays; the block checksum), used as an oracle for the writer
and to re-sign files whose content a test changes."""

import bisect
import struct

M64 = (1 << 64) - 1
P1, P2, P3 = 0x9E3779B185EBCA87, 0xC2B2AE3D27D4EB4F, 0x165667B19E3779F9
BLOCK = 1 << 20
HEADER = 128
ENTRY = 32
TAGS = ["names", "targets", "buckets", "counts", "side", "slots", "coords", "coordshi", "strands", "bases"]
WORDS = ["file_size", "k", "w", "hpc", "index", "n_targets", "total", "bucket_bits", "seed", "n_records",
         "has_bases", "n_arrays"]


def _rotl(x, r):
    return ((x << r) | (x >> (64 - r))) & M64


def _round(acc, v):
    return _rotl((acc + v * P2) & M64, 31) * P1 & M64


def hash_bytes(data, seed):
    n = len(data)
    v = [(seed + P1 + P2) & M64, (seed + P2) & M64, seed & M64, (seed - P1) & M64]
    i = 0
    while i + 32 <= n:
        for lane in range(4):
            v[lane] = _round(v[lane], int.from_bytes(data[i + 8 * lane:i + 8 * lane + 8], "little"))
        i += 32
    h = (_rotl(v[0], 1) + _rotl(v[1], 7) + _rotl(v[2], 12) + _rotl(v[3], 18) + n) & M64
    while i + 8 <= n:
        h = (_rotl(h ^ _round(0, int.from_bytes(data[i:i + 8], "little")), 27) * P1 + P3) & M64
        i += 8
    while i < n:
        h = _rotl(h ^ (data[i] * P3 & M64), 11) * P1 & M64
        i += 1
    h ^= h >> 33
    h = h * P2 & M64
    h ^= h >> 29
    h = h * P3 & M64
    h ^= h >> 32
    return h


def checksum(data):
    digests = [hash_bytes(data[at:at + BLOCK], j) for j, at in enumerate(range(0, len(data), BLOCK))]
    return hash_bytes(b"".join(struct.pack("<Q", d) for d in digests), len(data))


def layout(data):
    """The header words and the array table [(tag, offset, size, checksum)]."""
    head = dict(zip(WORDS, struct.unpack_from("<12Q", data, 8)))
    head["magic"], head["version"] = data[:4], struct.unpack_from("<I", data, 4)[0]
    table = []
    for a in range(len(TAGS)):
        e = HEADER + a * ENTRY
        tag = data[e:e + 8].rstrip(b"\0").decode()
        table.append((tag,) + struct.unpack_from("<QQQ", data, e + 8))
    return head, table


def header_checksum(data):
    return checksum(bytes(data[:120]) + bytes(data[HEADER:HEADER + len(TAGS) * ENTRY]))


def resign(data, skip=()):
    """The file with every array's checksum (but those in `skip`) and the
    header's recomputed."""
    out = bytearray(data)
    _, table = layout(out)
    for a, (tag, off, size, _) in enumerate(table):
        if tag not in skip:
            struct.pack_into("<Q", out, HEADER + a * ENTRY + 24, checksum(bytes(out[off:off + size])))
    struct.pack_into("<Q", out, 120, header_checksum(out))
    return bytes(out)


def read(data):
    """The index as index_model's field dict, after checking every checksum
    and the file size."""
    head, table = layout(data)
    assert head["magic"] == b"TQIM" and head["version"] == 1
    assert head["file_size"] == len(data) and head["n_arrays"] == len(TAGS)
    assert struct.unpack_from("<Q", data, 120)[0] == header_checksum(data)
    arr = {}
    end = HEADER + len(TAGS) * ENTRY
    for tag, off, size, csum in table:
        assert off % 64 == 0 and off >= end and off + size <= len(data)
        arr[tag] = bytes(data[off:off + size])
        assert checksum(arr[tag]) == csum, tag
        end = off + size
    seqs, total, name_at = [], 0, 0
    for i in range(head["n_targets"]):
        name_end, length, alt = struct.unpack_from("<3Q", arr["targets"], 24 * i)
        seqs.append((arr["names"][name_at:name_end].decode(), length, total, bool(alt)))
        total, name_at = total + length, name_end
    assert total == head["total"]
    side = struct.unpack(f"<{len(arr['side']) // 8}Q", arr["side"])
    buckets = []
    for i in range(1 << head["bucket_bits"]):
        slot_off, cs, side_off, sw = struct.unpack_from("<4Q", arr["buckets"], 32 * i)
        cap, used, side_n, wide = cs & 0xFFFFFFFF, cs >> 32, sw & 0xFFFFFFFF, sw >> 32
        large = {side[2 * j]: side[2 * j + 1] for j in range(side_off, side_off + side_n)}
        size = 13 if wide else 9
        bucket = {}
        for s in range(cap):
            p = slot_off + s * size
            code, start = arr["slots"][p], struct.unpack_from("<I", arr["slots"], p + 1)[0]
            if code == 0:
                continue
            key = int.from_bytes(arr["slots"][p + 5:p + size], "little")
            bucket[key] = (large[key] if code == 255 else code) | (start << 32)
        assert len(bucket) == used
        buckets.append(bucket)
    n = head["n_records"]
    starts = [t[2] for t in seqs]
    positions = []
    lo = struct.unpack(f"<{n}I", arr["coords"])
    for i in range(n):
        g = lo[i] | (arr["coordshi"][i] << 32 if arr["coordshi"] else 0)
        strand = arr["strands"][i // 8] >> (i % 8) & 1
        rid = bisect.bisect_right(starts, g) - 1
        while seqs[rid][1] == 0:  # empty targets share the next one's start
            rid += 1
        positions.append(rid << 32 | (g - starts[rid]) << 1 | strand)
    return {
        "kmer_size": head["k"],
        "window_size": head["w"],
        "homopolymer_compressed": bool(head["hpc"]),
        "index": head["index"],
        "seqs": seqs,
        "bucket_bits": head["bucket_bits"],
        "buckets": buckets,
        "positions": positions,
        "packed_seqs": list(struct.unpack(f"<{len(arr['bases']) // 4}I", arr["bases"])),
    }
