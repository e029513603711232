"""The public aligner: constructors, map and map_batch, results, enumerations,
options, junctions, and what may run concurrently."""

import errno
import gzip
import os
import random
import threading
import time

import pytest

import tessiqpy
import tessiqpy._testing as T
from tessiqpy import (
    Aligner,
    AlignmentParams,
    ChainingParams,
    CigarElement,
    CigarOp,
    FilteringParams,
    Index,
    MapOptions,
    Mapping,
    MappingIterator,
    Preset,
    ScoringParams,
    SeedingParams,
    Strand,
)
import index_model as M
from align_models import as_tuple, cigar_spans, revcomp
from gene_fixture import four_exon_gene


def rand_seq(rng, n):
    return bytes(rng.choice(b"ACGT") for _ in range(n))


@pytest.fixture(scope="module")
def genome():
    rng = random.Random(17)
    chroms = [(b"chr1", rand_seq(rng, 30000)), (b"chr2", rand_seq(rng, 20000))]
    return chroms, Index.build(chroms)


@pytest.fixture(scope="module")
def aligner(genome):
    return Aligner(genome[1])


def reads(genome, n=12, seed=1):
    rng = random.Random(seed)
    chroms, _ = genome
    out = []
    for i in range(n):
        name, s = chroms[i % 2]
        st = rng.randrange(0, len(s) - 1500)
        q = s[st : st + rng.randint(200, 1400)]
        out.append((f"r{i}".encode(), revcomp(q) if i % 3 == 0 else q))
    return out


# ---- module and classes ---------------------------------------------------------------


def test_module_members_and_class_identity():
    assert tessiqpy._tessiqpy.__all__ == [
        "Preset", "Strand", "CigarOp", "CigarElement", "Index", "Aligner", "Mapping", "MappingIterator",
        "Minimizer", "MinimizerSketcher", "SyncmerSketcher", "RandstrobeSketcher", "Record", "FastxReader",
        "FastaStreamer", "FastqStreamer", "read_fasta", "parse_fasta_bytes", "SeedingParams", "ChainingParams",
        "ScoringParams", "AlignmentParams", "FilteringParams", "PairedEndParams", "MapOptions"]
    for cls in (Aligner, Mapping, MappingIterator, CigarElement, CigarOp, Preset, Strand, MapOptions,
                SeedingParams):
        assert cls.__module__ == "tessiqpy._tessiqpy"
    assert Aligner.__text_signature__ == "(index, preset=..., do_cigar=True, do_cs=True, do_md=True)"
    for cls in (Mapping, MappingIterator, CigarElement, CigarOp, MapOptions, ScoringParams):
        with pytest.raises(TypeError):
            cls()


@pytest.mark.parametrize(
    "member, value, text",
    [(CigarOp.M, 0, "CigarOp.M"), (CigarOp.EQ, 7, "CigarOp.EQ"), (CigarOp.B, 9, "CigarOp.B"),
     (Strand.Forward, 0, "Strand.Forward"), (Strand.Reverse, 1, "Strand.Reverse"),
     (Preset.MapOnt, 0, "Preset.MapOnt"), (Preset.MapPb, 7, "Preset.MapPb"), (Preset.Asm20, 6, "Preset.Asm20"),
     (Preset.LrHq, 10, "Preset.LrHq"), (Preset.AvaPb, 15, "Preset.AvaPb")],
)
def test_enumeration_members(member, value, text):
    assert int(member) == value
    assert repr(member) == str(member) == text
    assert member == value and not (member != value)
    assert member != str(value)
    assert member is getattr(type(member), text.split(".")[1])


def test_enumeration_comparisons():
    assert CigarOp.D == 2 and Strand.Reverse == 1 and Strand.Reverse != Strand.Forward
    assert (Strand.Reverse == "1") is False
    with pytest.raises(TypeError):
        CigarOp.M < CigarOp.I  # noqa: B015
    with pytest.raises(TypeError):
        hash(Preset.Sr)
    with pytest.raises(TypeError):
        {Strand.Forward: 1}  # noqa: B018


# ---- constructors ------------------------------------------------------------------------


@pytest.mark.parametrize("name, exc, code", [("missing.fa", FileNotFoundError, errno.ENOENT),
                                             ("a_folder", IsADirectoryError, errno.EISDIR)])
def test_fasta_that_cannot_be_read_names_the_file(tmp_path, name, exc, code):
    """As open() raises: the system's errno and text, and the file, so that
    a caller can catch FileNotFoundError and say which file it was."""
    (tmp_path / "a_folder").mkdir()
    path = tmp_path / name
    for given in (path, str(path)):
        with pytest.raises(exc) as caught:
            Aligner.from_fasta(given)
        assert (caught.value.errno, caught.value.strerror, caught.value.filename) == (code, os.strerror(code),
                                                                                      str(path))


def test_constructors_and_their_switches(genome, tmp_path):
    chroms, index = genome
    path = tmp_path / "g.tmi"
    index.save(str(path))
    q = chroms[0][1][5000:6000]
    direct = list(Aligner(index).map(b"q", q))
    loaded = list(Aligner.from_index(path).map(b"q", q))
    assert direct[0].cs is not None and direct[0].md is not None
    assert loaded[0].cs is None and loaded[0].md is None and loaded[0].cigar == direct[0].cigar
    fa = tmp_path / "g.fa"
    fa.write_bytes(b"".join(b">" + n + b" desc\n" + s + b"\n" for n, s in chroms))
    from_fa = Aligner.from_fasta(str(fa), preset=Preset.MapOnt)
    assert from_fa.seq_names == ["chr1", "chr2"]
    assert as_tuple(list(from_fa.map(b"q", q))[0]) == as_tuple(loaded[0])
    with pytest.raises(OSError, match="^Failed to open index '"):
        Aligner.from_index(tmp_path / "missing.tmi")
    with pytest.raises(TypeError, match="index"):
        Aligner(b"not an index")
    with pytest.raises(TypeError, match="preset"):
        Aligner(index, preset=3)
    with pytest.raises(ValueError, match="Invalid path string"):
        Aligner.from_index("bad\udcff.tmi")


def test_from_fasta_reads_gzip(genome, tmp_path):
    chroms, _ = genome
    plain = tmp_path / "g.fa"
    plain.write_bytes(b"".join(b">" + n + b"\n" + s + b"\n" for n, s in chroms))
    packed = tmp_path / "g.fa.gz"
    packed.write_bytes(gzip.compress(plain.read_bytes()))
    a, b = Aligner.from_fasta(plain), Aligner.from_fasta(packed)
    assert b.seq_names == a.seq_names == ["chr1", "chr2"]
    assert b.seq("chr2") == a.seq("chr2") == chroms[1][1].decode()


def test_aligner_keeps_its_own_copy_of_the_index(genome):
    chroms, _ = genome
    index = Index.build(chroms)
    aligner = Aligner(index)
    index.strip_sequences()
    with pytest.raises(ValueError):
        index.seq("chr1", 0, 10)
    assert aligner.seq("chr1", 0, 10) == chroms[0][1][:10].decode()
    assert list(aligner.map(b"q", chroms[0][1][100:900]))[0].cigar == b"800M"


def test_index_without_bases_refuses_base_level_alignment(genome, tmp_path):
    chroms, _ = genome
    index = Index.build(chroms)
    index.strip_sequences()
    path = tmp_path / "stripped.tmi"
    index.save(path)
    q = chroms[0][1][100:900]
    for aligner in (Aligner(index), Aligner.from_index(path)):
        with pytest.raises(ValueError, match="no target bases"):
            aligner.map(b"q", q)
        with pytest.raises(ValueError, match="no target bases"):
            aligner.map_batch([(b"q", q)])
    m = list(Aligner(index, do_cigar=False).map(b"q", q))
    assert m[0].target_start == pytest.approx(100, abs=10) and m[0].cigar is None


# ---- mapping and results ------------------------------------------------------------------


def test_forward_and_reverse_results(genome, aligner):
    chroms, _ = genome
    s = chroms[1][1]
    for q, strand in ((s[2000:3000], Strand.Forward), (revcomp(s[2000:3000]), Strand.Reverse)):
        (m,) = list(aligner.map(b"q", q))
        assert (m.target_name, m.target_id, m.target_len) == (b"chr2", 1, 20000)
        assert (m.target_start, m.target_end, m.query_start, m.query_end) == (2000, 3000, 0, 1000)
        assert m.strand == strand and m.strand is strand
        assert (m.cigar, m.cs, m.md, m.edit_distance, m.matches, m.block_len) == (
            b"1000M", b":1000", b"1000", 0, 1000, 1000)
        assert [(e.len, e.op) for e in m.cigar_ops] == [(1000, CigarOp.M)]
        assert m.mapq == 60 and m.is_primary and not m.is_supplementary and not m.is_spliced
        assert m.trans_strand is None and m.divergence == 0.0 and m.score == 2000
        sign = "+" if strand == Strand.Forward else "-"
        assert repr(m) == f"<Mapping: target='chr2' [2000:3000] query=[0:1000] strand='{sign}' mapq=60 score=2000>"
        assert str(m) == f"0\t1000\t{sign}\tchr2\t20000\t2000\t3000\t2000*"


def test_empty_results_and_exhausted_iterators(aligner):
    it = aligner.map(b"q", b"")
    assert list(it) == []
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(it)
    it = aligner.map(b"q", b"ACGT" * 5)
    assert iter(it) is it and list(it) == []


def test_argument_types(aligner):
    with pytest.raises(TypeError, match="query_seq"):
        aligner.map(b"q", "ACGT")
    with pytest.raises(TypeError, match="query_name"):
        aligner.map("q", b"ACGT")
    with pytest.raises(TypeError):
        aligner.map_batch("AC")
    with pytest.raises(ValueError, match="expected tuple of length 2, but got tuple of length 3"):
        aligner.map_batch([(b"a", b"ACGT", b"x")])
    assert aligner.map_batch([]) == []
    for bad, exc, text in [("AC", TypeError, "pairs"), ([(b"a", b"AC")], ValueError, "length 3, but got tuple of length 2"),
                           ([[b"a", b"AC", b"GT"]], TypeError, "tuples"), ([(b"a", "AC", b"GT")], TypeError, "pairs")]:
        with pytest.raises(exc, match=text):
            aligner.map_pairs(bad)
    with pytest.raises(TypeError, match="query_seq2"):
        aligner.map_pair(b"q", b"ACGT", "ACGT")
    assert aligner.map_pairs([]) == []


def test_map_batch_equals_map_and_outlives_the_aligner(genome):
    batch = reads(genome, 40)
    aligner = Aligner(genome[1])
    one = [[as_tuple(m) for m in aligner.map(n, s)] for n, s in batch]
    its = aligner.map_batch(batch)
    assert all(isinstance(it, MappingIterator) for it in its)
    del aligner
    assert [[as_tuple(m) for m in it] for it in its] == one
    assert all(len(r) >= 1 for r in one)


def test_without_cigar_results_are_chain_level(genome):
    chroms, index = genome
    q = chroms[0][1][7000:8200]
    (m,) = list(Aligner(index, do_cigar=False).map(b"q", q))
    assert (m.cigar, m.cigar_ops, m.cs, m.md) == (None, None, None, None)
    (c,) = T.map_query(index, b"q", q)["mappings"]
    assert (m.target_start, m.target_end, m.query_start, m.query_end, m.score) == (
        c["target_start"], c["target_end"], c["query_start"], c["query_end"], c["score"])


def test_max_qlen_limits_query_length(genome):
    chroms, index = genome
    aligner = Aligner(index)
    o = aligner.options
    f = o.filtering
    f.max_qlen = 300
    o.filtering = f
    aligner.options = o
    s = chroms[0][1]
    assert list(aligner.map(b"q", s[1000:1301])) == []
    assert len(list(aligner.map(b"q", s[1000:1300]))) == 1
    f.max_qlen = 0
    o.filtering = f
    aligner.options = o
    assert len(list(aligner.map(b"q", s[1000:1301]))) == 1


def test_split_alignment_is_supplementary(genome):
    chroms, index = genome
    s = chroms[0][1]
    rng = random.Random(2)
    q = s[5000:8000] + rand_seq(rng, 600) + s[8600:11000]
    ms = list(Aligner(index).map(b"z", q))
    pieces = sorted((m.query_start, m.target_start, m.is_supplementary) for m in ms if m.is_primary)
    assert len(pieces) == 2 and all(p[2] for p in pieces)
    assert pieces[0][:2] == (0, 5000) and pieces[1][1] >= 8500


# ---- options -----------------------------------------------------------------------------


@pytest.mark.parametrize("alt", [None, 0, 1])
def test_alternate_target_yields_the_primary(tmp_path, alt):
    # Two targets share 3 kb: a read from it maps equally well to both. A
    # target flagged alternate in the index file loses the primary to the
    # other, whose mapping quality then rises above a plain tie's 0.
    rng = random.Random(5)
    shared = rand_seq(rng, 3000)
    seqs = [(b"t0", rand_seq(rng, 1000) + shared), (b"t1", shared + rand_seq(rng, 1000))]
    fields = T.index_fields(T.index_build(seqs, 10, 15))
    fields.pop("consumed")
    if alt is not None:
        name, length, offset, _ = fields["seqs"][alt]
        fields["seqs"][alt] = (name, length, offset, True)
    path = tmp_path / "alt.tmi"
    path.write_bytes(M.write_own(fields))
    hits = list(Aligner(Index.load(str(path))).map(b"q", shared[1000:2000]))
    assert sorted(h.target_name for h in hits) == [b"t0", b"t1"]
    (primary,) = [h for h in hits if h.is_primary]
    if alt is None:
        assert primary.mapq == 0
    else:
        assert primary.target_name == (b"t1" if alt == 0 else b"t0") and primary.mapq == 60


def test_map_ont_option_values(aligner, genome):
    o = aligner.options
    assert o.scoring.match_score == 2
    assert o.chaining.chn_pen_gap == pytest.approx(0.12, abs=1e-7) and o.chaining.chn_pen_gap != 0.12
    assert o.filtering.mask_len == 2147483647 and o.mini_batch_size == 500000000
    assert o.alignment.max_sw_mat == 100000000 and o.filtering.is_splice is False
    # mid_occ comes from the index, not the preset.
    sr = Aligner(genome[1], preset=Preset.Sr).options
    assert sr.seeding.mid_occ != 1000 and sr.seeding.max_occ == 5000


# Every preset of the facade, by its Python member.
PRESET_STRINGS = {
    "MapOnt": "map-ont", "MapHifi": "map-hifi", "Sr": "sr", "Splice": "splice", "Asm5": "asm5", "Asm10": "asm10",
    "Asm20": "asm20", "MapPb": "map-pb", "SpliceSr": "splice:sr", "SpliceHq": "splice:hq", "LrHq": "lr:hq",
    "LrHqae": "lr:hqae", "MapIclr": "map-iclr", "Cdna": "cdna", "AvaOnt": "ava-ont", "AvaPb": "ava-pb",
}


def test_every_facade_preset_is_a_python_member(genome):
    assert sorted(PRESET_STRINGS.values()) == sorted(T.preset_names())
    for member, text in PRESET_STRINGS.items():
        options = Aligner(genome[1], preset=getattr(Preset, member)).options
        expected, *_ = T.apply_preset_str(text)
        expected["seeding"].pop("mid_occ")  # taken from the index, not the preset
        del expected["flags"]  # not visible from Python
        got = {group: {f: getattr(getattr(options, group), f) for f in fields}
               for group, fields in expected.items() if isinstance(fields, dict)}
        got["mini_batch_size"] = options.mini_batch_size
        assert got == expected, member
    Aligner(genome[1])  # the read-overlap presets cap the process's DP level: lift the cap again


def test_options_are_copies(aligner):
    o = aligner.options
    o.scoring.match_score = 7
    assert o.scoring.match_score == 2
    s = o.scoring
    s.match_score = 7
    o.scoring = s
    assert o.scoring.match_score == 7
    assert aligner.options.scoring.match_score == 2  # the aligner is unchanged until assigned


PARAM_CLASSES = ("SeedingParams", "ChainingParams", "ScoringParams", "AlignmentParams", "FilteringParams",
                 "PairedEndParams")


def test_options_docs_show_how_to_assign_back(aligner):
    """Aligner.options and the six parameter classes say, in the compiled
    docstrings and the stub's, that sub-objects are copies, with an example
    that works."""
    import ast
    import pathlib
    import textwrap

    options_doc = Aligner.options.__doc__
    assert options_doc.startswith("The mapping options: reading returns a copy (Get the current mapping\noptions); ")
    paragraph = getattr(tessiqpy, PARAM_CLASSES[0]).__doc__
    assert all(getattr(tessiqpy, c).__doc__ == paragraph for c in PARAM_CLASSES)
    assert options_doc.endswith("\n\n" + paragraph) and 'raises RuntimeError "Already borrowed".' in paragraph
    def code_of(doc):
        return textwrap.dedent("\n".join(line for line in doc.splitlines() if line.startswith("    ")))

    example = code_of(paragraph)
    assert "aligner.options = o" in example
    stub = ast.parse(pathlib.Path(tessiqpy.__file__).with_name("_tessiqpy.pyi").read_text())
    stub_docs = {n.name: ast.get_docstring(n) for n in stub.body if isinstance(n, ast.ClassDef)}
    aligner_stub = next(n for n in stub.body if isinstance(n, ast.ClassDef) and n.name == "Aligner")
    stub_docs["options"] = next(ast.get_docstring(f) for f in aligner_stub.body
                                if isinstance(f, ast.FunctionDef) and f.name == "options")
    for name in PARAM_CLASSES + ("options",):
        assert code_of(stub_docs[name]) == example and "Already borrowed" in stub_docs[name], name
    before = aligner.options
    try:
        exec(example, {"aligner": aligner})
        assert aligner.options.chaining.min_chain_score == 100 != before.chaining.min_chain_score
    finally:
        aligner.options = before


@pytest.mark.parametrize(
    "cls_attr, field, value, exc",
    [("filtering", "best_n", 2**31, OverflowError), ("seeding", "max_occ", -1, OverflowError),
     ("filtering", "is_splice", 1, TypeError), ("scoring", "gap_open", "4", TypeError),
     ("chaining", "chn_pen_gap", "x", TypeError), ("alignment", "max_sw_mat", 2**63, OverflowError),
     ("seeding", "max_occ", 2**64, OverflowError)],
)
def test_option_conversions_fail_without_changing(aligner, cls_attr, field, value, exc):
    sub = getattr(aligner.options, cls_attr)
    before = getattr(sub, field)
    with pytest.raises(exc, match=field):
        setattr(sub, field, value)
    assert getattr(sub, field) == before


def test_option_values_round_as_stored(aligner):
    o = aligner.options
    s = o.seeding
    s.q_occ_frac = 0.1
    assert s.q_occ_frac == 0.10000000149011612
    s.max_occ = 2**64 - 1
    assert s.max_occ == 2**64 - 1
    a = o.alignment
    a.max_sw_mat = -(2**63)
    assert a.max_sw_mat == -(2**63)
    with pytest.raises(TypeError, match="seeding"):
        o.seeding = ScoringParams.__new__(ScoringParams) if False else o.scoring
    with pytest.raises(AttributeError):
        del o.filtering.seed
    with pytest.raises(AttributeError):
        del aligner.options
    with pytest.raises(TypeError):
        aligner.options = o.scoring
    assert isinstance(o.chaining, ChainingParams) and isinstance(o.alignment, AlignmentParams)
    assert isinstance(o.filtering, FilteringParams)


def test_options_round_trip_keeps_the_presets_modes(tmp_path):
    g, tx = four_exon_gene()
    aligner = Aligner(Index.build([(b"chr", g)], k=15, w=5), preset=Preset.Splice)
    before = [as_tuple(m) for m in aligner.map(b"t", tx)]
    assert before and all(m[12] for m in before if m[10])  # is_spliced on the primary
    o = aligner.options
    a = o.alignment
    a.zdrop += 1
    o.alignment = a
    aligner.options = o
    after = list(aligner.map(b"t", tx))
    assert after[0].is_spliced and after[0].cigar.count(b"N") == 3


# ---- junctions ---------------------------------------------------------------------------


def test_junction_loaders(tmp_path):
    g, tx = four_exon_gene()
    aligner = Aligner(Index.build([(b"chr", g)], k=15, w=5), preset=Preset.Splice)
    bed = tmp_path / "j.bed"
    bed.write_text("chr\t3200\t3900\tj\t0\t+\nchr\t4100\t4800\tj\t0\t+\nchr\t5000\t5700\tj\t0\t+\n")
    aligner.load_junctions_bed(bed)
    with_bed = [as_tuple(m) for m in aligner.map(b"t", tx)]
    with pytest.raises(OSError, match="^Failed to load junctions: "):
        aligner.load_junctions_spsc(tmp_path / "missing.spsc")
    with pytest.raises(OSError, match="^Failed to load junctions: "):
        aligner.load_junctions_bed(tmp_path / "missing.bed")
    # A failed load keeps the junctions loaded before.
    assert [as_tuple(m) for m in aligner.map(b"t", tx)] == with_bed
    with pytest.raises(ValueError, match="^Invalid path for BED file$"):
        aligner.load_junctions_bed("bad\udcff.bed")
    with pytest.raises(ValueError, match="^Invalid path for SPSC file$"):
        aligner.load_junctions_spsc("bad\udcff.spsc", scale=0.5)
    spsc = tmp_path / "s.spsc"
    spsc.write_text("chr\t3200\t+\tD\t5\nchr\t3900\t+\tA\t5\n")
    aligner.load_junctions_spsc(spsc, scale=None)
    aligner.load_junctions_spsc(spsc, 0.5)
    assert list(aligner.map(b"t", tx))[0].is_spliced


# ---- concurrency -------------------------------------------------------------------------


def test_other_threads_run_while_map_batch_runs(genome):
    chroms, index = genome
    aligner = Aligner(index)
    batch = reads(genome, 12, seed=9) * 150
    state = {"ticks": 0, "done": False, "refused": [], "mapped": None}

    def other():
        while not state["done"]:
            state["ticks"] += 1
            try:
                aligner.options = aligner.options
            except RuntimeError as e:
                state["refused"].append(str(e))
            try:
                aligner.load_junctions_bed("/nonexistent.bed")
            except RuntimeError as e:
                state["refused"].append(str(e))
            except OSError:
                pass
            if state["mapped"] is None:
                state["mapped"] = [as_tuple(m) for m in aligner.map(*batch[0])]
            aligner.seq("chr1", 0, 10)
            time.sleep(0.0005)

    t = threading.Thread(target=other)
    t.start()
    try:
        time.sleep(0.01)
        res = aligner.map_batch(batch)
    finally:
        state["done"] = True
        t.join()
    assert state["ticks"] > 5
    assert "Already borrowed" in state["refused"]
    assert [as_tuple(m) for m in res[0]] == state["mapped"]


def test_fatal_error_on_a_worker_reaches_the_caller(aligner, genome):
    batch = reads(genome, 30) + [(b"tessiq:fatal", b"ACGT" * 50)] + reads(genome, 30)
    T.arm_fault_injection(True)
    try:
        with pytest.raises(tessiqpy.FatalError, match="injected fault"):
            aligner.map_batch(batch)
        with pytest.raises(tessiqpy.FatalError):
            aligner.map(b"tessiq:fatal", b"ACGT")
        assert not isinstance(tessiqpy.FatalError("x"), Exception)
    finally:
        T.arm_fault_injection(False)
    # The aligner is usable afterwards: its holds were released.
    aligner.options = aligner.options
    assert len(aligner.map_batch(batch[:3])) == 3


def test_results_of_many_threads_equal_single_threaded(genome):
    aligner = Aligner(genome[1])
    batch = reads(genome, 20, seed=3)
    expected = [[as_tuple(m) for m in aligner.map(n, s)] for n, s in batch]
    errors = []

    def worker(k):
        try:
            for _ in range(3):
                if k % 2:
                    got = [[as_tuple(m) for m in it] for it in aligner.map_batch(batch)]
                else:
                    got = [[as_tuple(m) for m in aligner.map(n, s)] for n, s in batch]
                assert got == expected
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_learned_junctions_place_short_ends(tmp_path):
    rng = random.Random(12)
    genome = bytearray(rand_seq(rng, 40000))
    genome[10300:10302], genome[11298:11300] = b"GT", b"AG"  # intron [10300, 11300)
    genome[10299], genome[11300] = ord("C"), ord("C")
    genome = bytes(genome)
    aligner = Aligner(Index.build([(b"chr", genome)], k=15, w=5), preset=Preset.SpliceSr)
    # Reads crossing the intron with long overhangs teach it; those with a
    # 1-3 base overhang cannot be placed alone.
    reads = []
    for i, over in enumerate([40, 60, 75, 90, 110, 1, 2, 3, 148, 147]):
        r = genome[10300 - over : 10300] + genome[11300 : 11300 + 150 - over]
        reads.append((f"r{i}".encode(), revcomp(r) if i % 2 else r))
    reads.append((b"exon", genome[5000:5150]))

    def introns(results):
        out = []
        for it in results:
            m = [x for x in it if x.is_primary][0]
            t, got = m.target_start, set()
            for e in m.cigar_ops:
                if e.op == CigarOp.N:
                    got.add((t, t + e.len))
                if int(e.op) in (0, 2, 3, 7, 8):
                    t += e.len
            out.append(got)
        return out

    plain = introns(aligner.map_batch(reads))
    learned_results = [list(it) for it in aligner.map_batch(reads, learn_junctions=True)]
    learned = introns(learned_results)
    assert all(got == {(10300, 11300)} for got in plain[:5])
    assert any(not got for got in plain[5:10])
    assert all(got == {(10300, 11300)} for got in learned[:10])
    assert learned[10] == set() and plain[10] == set()
    # Without learning, batch and single calls agree; the reads that needed
    # nothing keep their results.
    assert [[as_tuple(m) for m in it] for it in aligner.map_batch(reads)] == [
        [as_tuple(m) for m in aligner.map(n, s)] for n, s in reads]
    assert [as_tuple(m) for m in learned_results[10]] == [as_tuple(m) for m in aligner.map(*reads[10])]
    # The second pass aligns the chains kept from the first again: the same
    # as mapping the reads afresh with the learned intron as an annotation.
    bed = tmp_path / "learned.bed"
    bed.write_text("chr\t10300\t11300\tj\t0\t+\n")
    aligner.load_junctions_bed(bed)
    for (name, seq), got in zip(reads[5:8], learned_results[5:8]):
        assert [as_tuple(m) for m in got] == [as_tuple(m) for m in aligner.map(name, seq)]
    with pytest.raises(TypeError):
        aligner.map_batch(reads, True)
