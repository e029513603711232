"""The mapped index format: the written file against a model reader and the
plain index model, loading in place and copied, refusal of truncated,
damaged and other-version files, what a damaged file not checked in full
may and may not do, and coordinates past 2^32."""

import random
import struct

import pytest

import tessiqpy._testing as T
from tessiqpy import Aligner, Index, Preset

import index_model as M
import mapped_model as MM

from test_index import random_seq, repeats_genome


def tandem_genome(rng):
    """A unit repeated ~400 times: counts of 255 and more go to the side table."""
    unit = random_seq(rng, 31)
    return [(b"rep", unit * 400), (b"x", random_seq(rng, 3000))]


def mutated_genome(rng, n=3, length=30000):
    return [(b"chr%d" % i, random_seq(rng, length)) for i in range(n)]


def reads_from(rng, seqs, n=12, length=1500):
    out = []
    for i in range(n):
        _, s = rng.choice([t for t in seqs if len(t[1]) > length])
        st = rng.randrange(len(s) - length)
        q = bytearray(s[st:st + length])
        for _ in range(length // 50):
            q[rng.randrange(length)] = rng.choice(b"ACGT")
        out.append((b"r%d" % i, bytes(q)))
    return out


def save_mapped(seqs, path, **kw):
    T.index_save_mapped(T.index_build(seqs, **kw), str(path))
    return path.read_bytes()


# ---- the file against models -------------------------------------------------------


@pytest.mark.parametrize("genome", [repeats_genome, tandem_genome, mutated_genome])
@pytest.mark.parametrize("w,k,hpc", [(10, 15, False), (5, 11, False), (19, 19, True), (3, 5, False)])
def test_file_holds_the_model_index(tmp_path, genome, w, k, hpc):
    seqs = genome(random.Random(3))
    data = save_mapped(seqs, tmp_path / "i.tqim", w=w, k=k, is_hpc=hpc)
    model = M.build(seqs, w, k, hpc)
    # The model reader decodes the file from its layout (and checks every
    # checksum); the loader's fields come from the same bytes.
    assert MM.read(data) == model
    loaded = T.index_fields(data)
    assert loaded.pop("consumed") == len(data)
    assert loaded == model


def test_index_without_targets_or_bases(tmp_path):
    data = save_mapped([], tmp_path / "e.tqim")
    assert MM.read(data)["seqs"] == [] and T.index_fields(data)["positions"] == []
    seqs = [(b"a", random_seq(random.Random(1), 500))]
    T.index_save_mapped(T.strip_and_save(T.index_build(seqs)), str(tmp_path / "s.tqim"))
    fields = MM.read((tmp_path / "s.tqim").read_bytes())
    assert fields["packed_seqs"] == [] and fields["positions"] == M.build(seqs)["positions"]
    with pytest.raises(ValueError, match="stripped"):
        Index.load(tmp_path / "s.tqim").seq("a", 0, 3)


# ---- loading in place and copied -------------------------------------------------------


@pytest.mark.parametrize("preset", [Preset.MapOnt, Preset.Sr, Preset.MapHifi])
def test_mapped_copied_and_stream_files_map_alike(tmp_path, preset):
    rng = random.Random(5)
    seqs = mutated_genome(rng)
    index = Index.build(seqs)
    index.save(tmp_path / "i.tmi")
    index.save_mapped(tmp_path / "i.tqim")
    reads = reads_from(rng, seqs)
    results = []
    for path, mmap in [(tmp_path / "i.tmi", True), (tmp_path / "i.tqim", True), (tmp_path / "i.tqim", False)]:
        aligner = Aligner.from_index(path, preset, mmap=mmap)
        results.append([[(str(h), h.cigar) for h in aligner.map(n, q)] for n, q in reads])
    assert results[0] == results[1] == results[2]
    assert sum(len(r) for r in results[0]) >= len(reads)
    mapped = Index.load(tmp_path / "i.tqim")
    mapped.verify()
    assert mapped.seq("chr1", 100, 160) == seqs[1][1][100:160].decode()
    # Saved again in either format, a mapped index is the same file.
    mapped.save(tmp_path / "again.tmi")
    mapped.save_mapped(tmp_path / "again.tqim")
    assert (tmp_path / "again.tmi").read_bytes() == (tmp_path / "i.tmi").read_bytes()
    assert (tmp_path / "again.tqim").read_bytes() == (tmp_path / "i.tqim").read_bytes()
    # An aligner made from a mapped index keeps working once the index is gone.
    aligner = Aligner(mapped, preset)
    del mapped
    assert [str(h) for h in aligner.map(*reads[0])] == [s for s, _ in results[0][0]]


# ---- refusal ------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def sample(tmp_path_factory):
    d = tmp_path_factory.mktemp("mapped")
    seqs = repeats_genome(random.Random(2)) + tandem_genome(random.Random(4))
    data = save_mapped(seqs, d / "ok.tqim", w=5, k=11)
    return d, seqs, data


def refused_everywhere(path, data, match, stream=True):
    """Every loader refuses the bytes with OSError (but the stream reader of
    records laid back to back, unless `stream`)."""
    path.write_bytes(data)
    for mmap in (True, False):
        with pytest.raises(OSError, match=match):
            Index.load(path, mmap=mmap)
    with pytest.raises(OSError, match=match):
        Aligner.from_index(path)
    if stream:
        with pytest.raises(OSError, match=match):
            T.index_fields(data)


def test_every_truncation_and_extension_is_refused(sample):
    d, _, data = sample
    _, table = MM.layout(data)
    cuts = {4, 60, 127, 128, 200, MM.HEADER + len(MM.TAGS) * MM.ENTRY}
    for _, off, size, _ in table:
        cuts |= {off, off + 1, off + size - 1, off + size}
    for cut in sorted(c for c in cuts if 4 <= c < len(data)):
        refused_everywhere(d / "cut.tqim", data[:cut], "Invalid index file")
    refused_everywhere(d / "long.tqim", data + b"\0" * 64, "truncated or extended", stream=False)
    assert T.index_fields(data + b"\0" * 64)["consumed"] == len(data)


def test_damaged_header_or_table_is_refused(sample):
    d, _, data = sample
    # Every header word and every field of every table entry.
    spots = [8 + 8 * i for i in range(14)] + [120]
    spots += [MM.HEADER + a * MM.ENTRY + f for a in range(len(MM.TAGS)) for f in (0, 8, 16, 24)]
    for at in spots:
        bad = bytearray(data)
        bad[at] ^= 0x10
        refused_everywhere(d / "bad.tqim", bytes(bad), "Invalid index file")


@pytest.mark.parametrize("version,magic", [(0, b"TQIM"), (2, b"TQIM"), (1 << 31, b"TQIM")])
def test_other_versions_are_refused(sample, version, magic):
    d, _, data = sample
    bad = bytearray(data)
    struct.pack_into("<I", bad, 4, version)
    refused_everywhere(d / "v.tqim", MM.resign(bad), f"version {version} is not supported")


def test_damaged_arrays(sample):
    """A damaged small array is refused at open; a damaged large one is
    found by verify (and load(verify=True)), and until then mapping with it
    stays within bounds."""
    d, seqs, data = sample
    _, table = MM.layout(data)
    reads = reads_from(random.Random(8), seqs, n=4, length=400)
    for tag, off, size, _ in table:
        if size == 0:
            continue
        for at in (off, off + size // 2, off + size - 1):
            bad = bytearray(data)
            bad[at] ^= 0xFF
            path = d / f"{tag}.tqim"
            if tag in MM.TAGS[:5]:
                refused_everywhere(path, bytes(bad), f"checksum mismatch in array '{tag}'")
                continue
            path.write_bytes(bad)
            index = Index.load(path)
            with pytest.raises(OSError, match=f"checksum mismatch in array '{tag}'"):
                index.verify()
            with pytest.raises(OSError, match=f"checksum mismatch in array '{tag}'"):
                Index.load(path, mmap=False, verify=True)
            aligner = Aligner(index)
            for name, q in reads:
                list(aligner.map(name, q))


def content_variants(data):
    """(what, file): damage lookups would read past their arrays with, under
    valid checksums."""
    head, table = MM.layout(data)
    arrays = {tag: (off, size) for tag, off, size, _ in table}
    out = []
    slots_off, slots_size = arrays["slots"]
    bad = bytearray(data)
    for p in range(slots_off, slots_off + slots_size, 9):  # narrow slots: every start far out
        if bad[p] != 0:
            struct.pack_into("<I", bad, p + 1, 0xFFFFFF00)
    out.append(("a bucket names occurrences beyond", bad))
    bad = bytearray(data)
    coords_off, coords_size = arrays["coords"]
    for p in range(coords_off, coords_off + coords_size, 4):
        struct.pack_into("<I", bad, p, 0xFFFFFFF0)
    out.append(("an occurrence lies outside the targets", bad))
    bad = bytearray(data)
    bases_off, bases_size = arrays["bases"]
    bad[bases_off:bases_off + bases_size] = b"\xff" * bases_size
    out.append(("packed bases hold codes above 4", bad))
    return [(what, MM.resign(b)) for what, b in out]


def test_content_damage_under_valid_checksums(sample):
    d, seqs, data = sample
    reads = reads_from(random.Random(9), seqs, n=4, length=400)
    for what, bad in content_variants(data):
        path = d / "content.tqim"
        path.write_bytes(bad)
        index = Index.load(path)
        with pytest.raises(OSError, match=what):
            index.verify()
        aligner = Aligner(index)
        for name, q in reads:
            list(aligner.map(name, q))
        if "bases" in what:
            assert set(index.seq("chr1", 0, 50)) == {"N"}


# ---- past 2^32 ----------------------------------------------------------------------------


GAP = (1 << 32) - 4096  # the first real target straddles 2^32


def with_gap(data, gap):
    """The mapped file of `data` with a target of `gap` bases (all A, no
    minimizers) put first: coordinates move by `gap`, the bases array
    becomes a sparse file of 2 GB whose hole reads as A."""
    head, table = MM.layout(data)
    arr = {tag: data[off:off + size] for tag, off, size, _ in table}
    n = head["n_records"]
    lo = struct.unpack(f"<{n}I", arr["coords"])
    arr["coords"] = struct.pack(f"<{n}I", *((g + gap) & 0xFFFFFFFF for g in lo))
    arr["coordshi"] = bytes((g + gap) >> 32 for g in lo)
    arr["names"] = b"gap" + arr["names"]
    targets = [struct.unpack_from("<3Q", arr["targets"], 24 * i) for i in range(head["n_targets"])]
    arr["targets"] = struct.pack("<3Q", 3, gap, 0) + b"".join(struct.pack("<3Q", e + 3, n_, a)
                                                               for e, n_, a in targets)
    head.update(n_targets=head["n_targets"] + 1, total=head["total"] + gap)
    gap_bytes = gap // 2
    out = bytearray(MM.HEADER + len(MM.TAGS) * MM.ENTRY)
    places = []
    for tag in MM.TAGS:
        out += b"\0" * (-len(out) % 64)
        if tag == "bases":
            places.append((tag, len(out), gap_bytes + len(arr[tag])))
            break
        places.append((tag, len(out), len(arr[tag])))
        out += arr[tag]
    tail = arr["bases"]
    size = places[-1][1] + places[-1][2]
    head["file_size"] = size
    out[:8] = b"TQIM" + struct.pack("<I", 1)
    struct.pack_into("<12Q", out, 8, *(head[w] for w in MM.WORDS))
    for a, (tag, off, length) in enumerate(places):
        e = MM.HEADER + a * MM.ENTRY
        out[e:e + 8] = tag.encode().ljust(8, b"\0")
        # The sparse bases are not summed (2 GB in Python): only verify()
        # would read that checksum.
        csum = MM.checksum(arr[tag]) if tag != "bases" else 0
        struct.pack_into("<QQQ", out, e + 8, off, length, csum)
    struct.pack_into("<Q", out, 120, MM.header_checksum(out))
    return bytes(out), places[-1][1] + gap_bytes, tail


def test_targets_past_2_to_the_32(tmp_path):
    """Hits, CIGARs and bases of targets that lie past 2^32 in the global
    coordinates: the file of a small index with a 4 Gb target put first (a
    sparse file) maps every read as the small index does."""
    rng = random.Random(11)
    seqs = mutated_genome(rng, n=3, length=20000)
    data = save_mapped(seqs, tmp_path / "small.tqim", w=10, k=15)
    head_bytes, tail_at, tail = with_gap(data, GAP)
    path = tmp_path / "far.tqim"
    with open(path, "wb") as f:
        f.write(head_bytes)
        f.seek(tail_at)
        f.write(tail)
    far = Index.load(path)
    assert far.seq_names == ["gap", "chr0", "chr1", "chr2"]
    assert far.seq("chr0", 0, 5000) == seqs[0][1][:5000].decode()  # across 2^32
    assert far.seq("chr2", 19900, 20000) == seqs[2][1][19900:].decode()
    near = Aligner.from_index(tmp_path / "small.tqim", Preset.MapOnt)
    aligner = Aligner(far, Preset.MapOnt)
    reads = reads_from(rng, seqs, n=20, length=2000)
    reads.append((b"straddle", seqs[0][1][3000:6000]))
    hits = 0
    for name, q in reads:
        want = [(str(h), h.cigar) for h in near.map(name, q)]
        got = [(str(h), h.cigar) for h in aligner.map(name, q)]
        assert got == want
        hits += len(got)
    assert hits >= len(reads)


def test_stream_file_past_2_to_the_32_keeps_every_occurrence(tmp_path):
    """Occurrences of targets past 2^32 go through the compact store's fifth
    coordinate byte when a stream-format file is loaded, and into the mapped
    file's coordshi array when saved."""
    seqs = mutated_genome(random.Random(12), n=2, length=5000)
    fields = T.index_fields(T.index_build(seqs, 5, 11))
    del fields["consumed"]
    fields["seqs"] = [("gap", GAP, 0, False)] + [(n, ln, off + GAP, a) for n, ln, off, a in fields["seqs"]]
    fields["positions"] = [p + (1 << 32) for p in fields["positions"]]
    fields["packed_seqs"] = []  # saved without bases: 2 GB of them otherwise
    data = M.write_own(fields)
    loaded = T.index_fields(data)
    del loaded["consumed"]
    assert loaded == fields
    T.index_save_mapped(data, str(tmp_path / "far.tqim"))
    written = (tmp_path / "far.tqim").read_bytes()
    head, table = MM.layout(written)
    assert dict((t, size) for t, _, size, _ in table)["coordshi"] == len(fields["positions"]) > 0
    assert MM.read(written) == fields
    assert T.index_fields(written)["positions"] == fields["positions"]
