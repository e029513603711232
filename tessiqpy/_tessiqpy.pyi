"""Type stubs for the compiled module tessiqpy._tessiqpy."""

import os
from collections.abc import Iterable, Iterator, Sequence
from types import ModuleType
from typing import Literal, TypedDict, overload

import numpy
import numpy.typing as npt

from .table import MappingTable

# The compiled module's public names in registration order (a test compares
# them): type checkers follow `from ._tessiqpy import *` through this list.
__all__ = [
    "Preset",
    "Strand",
    "CigarOp",
    "CigarElement",
    "Index",
    "Aligner",
    "Mapping",
    "MappingIterator",
    "Minimizer",
    "MinimizerSketcher",
    "SyncmerSketcher",
    "RandstrobeSketcher",
    "Record",
    "FastxReader",
    "FastaStreamer",
    "FastqStreamer",
    "read_fasta",
    "parse_fasta_bytes",
    "SeedingParams",
    "ChainingParams",
    "ScoringParams",
    "AlignmentParams",
    "FilteringParams",
    "PairedEndParams",
    "MapOptions",
]

class FatalError(BaseException):
    """Raised when internal code called from Python hits a fatal error."""

# ---- sketching

class _SketchColumns(TypedDict):
    """What ``sketch_array(seq, decoded=True)`` returns."""

    hash: npt.NDArray[numpy.uint64]
    span: npt.NDArray[numpy.uint8]
    position: npt.NDArray[numpy.uint32]
    strand: npt.NDArray[numpy.uint8]

class Minimizer:
    """A k-mer sketch record: hash and span in ``x``; id, position, strand in ``y``."""

    @property
    def x(self) -> int: ...
    @property
    def y(self) -> int: ...

class MinimizerSketcher:
    def __init__(self, k: int, w: int) -> None: ...
    def sketch(self, seq: bytes) -> list[Minimizer]: ...
    @overload
    def sketch_array(self, seq: bytes, decoded: Literal[False] = False) -> npt.NDArray[numpy.uint64]: ...
    @overload
    def sketch_array(self, seq: bytes, decoded: Literal[True]) -> _SketchColumns: ...
    @overload
    def sketch_array(self, seq: bytes, decoded: bool) -> npt.NDArray[numpy.uint64] | _SketchColumns: ...

class SyncmerSketcher:
    def __init__(self, k: int, s: int) -> None: ...
    def sketch(self, seq: bytes) -> list[Minimizer]: ...
    @overload
    def sketch_array(self, seq: bytes, decoded: Literal[False] = False) -> npt.NDArray[numpy.uint64]: ...
    @overload
    def sketch_array(self, seq: bytes, decoded: Literal[True]) -> _SketchColumns: ...
    @overload
    def sketch_array(self, seq: bytes, decoded: bool) -> npt.NDArray[numpy.uint64] | _SketchColumns: ...

class RandstrobeSketcher:
    def __init__(self, k: int, w_min: int, w_max: int) -> None: ...
    def sketch(self, seq: bytes) -> list[Minimizer]: ...
    @overload
    def sketch_array(self, seq: bytes, decoded: Literal[False] = False) -> npt.NDArray[numpy.uint64]: ...
    @overload
    def sketch_array(self, seq: bytes, decoded: Literal[True]) -> _SketchColumns: ...
    @overload
    def sketch_array(self, seq: bytes, decoded: bool) -> npt.NDArray[numpy.uint64] | _SketchColumns: ...

# ---- sequence files

class Record:
    """A sequence record from a FASTA or FASTQ file."""

    def __init__(
        self,
        name: str,
        description: str | None,
        sequence: bytes | bytearray | Sequence[int],
        quality: bytes | bytearray | Sequence[int] | None = None,
    ) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def description(self) -> str | None: ...
    @property
    def sequence(self) -> bytes: ...
    @property
    def quality(self) -> bytes | None: ...

class FastxReader:
    """A reader for parsing FASTA/FASTQ files (plain or gzip; "-" is standard input).

    As a context manager it closes the file on leaving the block."""

    def __init__(self, path: str | os.PathLike[str], *, strict: bool = False) -> None: ...
    def __iter__(self) -> Iterator[Record]: ...
    def __next__(self) -> Record: ...
    def close(self) -> None:
        """Close the file now (standard input stays open); reading afterwards raises ValueError."""
    def __enter__(self) -> FastxReader: ...
    def __exit__(self, *exc: object) -> None: ...
    def read_batch(self, batch_size: int) -> tuple[list[tuple[str, bytes]], bool]: ...

class FastaStreamer:
    """Streaming FASTA parser fed with byte chunks."""

    def __init__(self, rna_to_dna: bool = True) -> None: ...
    def push(self, chunk: bytes) -> None: ...
    def next_record(self) -> tuple[str, bytes] | None: ...
    def finalize(self) -> None: ...

class FastqStreamer:
    """Streaming FASTQ parser fed with byte chunks; qualities are discarded."""

    def __init__(self, rna_to_dna: bool = True) -> None: ...
    def push(self, chunk: bytes) -> None: ...
    def next_record(self) -> tuple[str, bytes] | None: ...
    def finalize(self) -> None: ...

def read_fasta(path: str | os.PathLike[str]) -> list[tuple[str, bytes]]: ...
def parse_fasta_bytes(data: bytes) -> list[tuple[str, bytes]]: ...
# ---- reference index

class Index:
    """A genomic sequence index: target names and bases, and the minimizer seed table."""

    @staticmethod
    def build(
        seqs: list[tuple[bytes, bytes]], w: int = 10, k: int = 15, is_hpc: bool = False, max_occ: int = 50000
    ) -> Index: ...
    @staticmethod
    def load(path: str | os.PathLike[str], *, mmap: bool = True, verify: bool = False) -> Index: ...
    def save(self, path: str | os.PathLike[str]) -> None: ...
    def save_mapped(self, path: str | os.PathLike[str]) -> None: ...
    def verify(self) -> None: ...
    def seq(self, name: str, start: int | None = None, end: int | None = None) -> str: ...
    def strip_sequences(self) -> None: ...
    @property
    def seq_names(self) -> list[str]: ...
    @property
    def kmer_size(self) -> int: ...
    @property
    def window_size(self) -> int: ...
    @property
    def homopolymer_compressed(self) -> bool: ...

# ---- enumerations (members compare equal to their integer values; not hashable)

class _Enum:
    def __int__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    __hash__: None  # type: ignore[assignment]

class Preset(_Enum):
    """The mapping presets available in `tessiqpy`."""

    MapOnt: Preset
    MapHifi: Preset
    Sr: Preset
    Splice: Preset
    Asm5: Preset
    Asm10: Preset
    Asm20: Preset
    MapPb: Preset
    SpliceSr: Preset
    SpliceHq: Preset
    LrHq: Preset
    LrHqae: Preset
    MapIclr: Preset
    Cdna: Preset
    AvaOnt: Preset
    AvaPb: Preset

class Strand(_Enum):
    """Strand orientation of an alignment."""

    Forward: Strand
    Reverse: Strand

class CigarOp(_Enum):
    """BAM CIGAR operation encodings."""

    M: CigarOp
    I: CigarOp
    D: CigarOp
    N: CigarOp
    S: CigarOp
    H: CigarOp
    P: CigarOp
    EQ: CigarOp
    X: CigarOp
    B: CigarOp

class CigarElement:
    """Structured CIGAR operation element (length and operation type)."""

    @property
    def len(self) -> int: ...
    @property
    def op(self) -> CigarOp: ...

# ---- mapping

class Mapping:
    """One alignment; values are made when a property is read."""

    @property
    def target_name(self) -> bytes: ...
    @property
    def target_id(self) -> int: ...
    @property
    def target_len(self) -> int: ...
    @property
    def target_start(self) -> int: ...
    @property
    def target_end(self) -> int: ...
    @property
    def query_start(self) -> int: ...
    @property
    def query_end(self) -> int: ...
    @property
    def strand(self) -> Strand: ...
    @property
    def score(self) -> int: ...
    @property
    def mapq(self) -> int: ...
    @property
    def is_primary(self) -> bool: ...
    @property
    def is_supplementary(self) -> bool: ...
    @property
    def is_spliced(self) -> bool: ...
    @property
    def trans_strand(self) -> Strand | None: ...
    @property
    def matches(self) -> int: ...
    @property
    def block_len(self) -> int: ...
    @property
    def edit_distance(self) -> int: ...
    @property
    def divergence(self) -> float: ...
    @property
    def cigar(self) -> bytes | None: ...
    @property
    def cigar_ops(self) -> list[CigarElement] | None: ...
    @property
    def cs(self) -> bytes | None: ...
    @property
    def md(self) -> bytes | None: ...
    @property
    def mate(self) -> int: ...
    @property
    def is_proper_pair(self) -> bool: ...
    @property
    def mate_target_name(self) -> bytes | None: ...
    @property
    def mate_target_start(self) -> int: ...
    @property
    def mate_strand(self) -> Strand | None: ...
    @property
    def template_len(self) -> int: ...
    def to_sam(self, query_name: bytes | str, query_seq: bytes | str, query_qual: bytes | str | None = None) -> str: ...
    def to_paf(self, query_name: bytes | str, query_len: int) -> str: ...

class MappingIterator(Iterator[Mapping]):
    """A lazy iterator that provides `Mapping` objects.

    Each mapping is handed out once: keep results that are used twice (a
    DataFrame, then a writer) as lists, ``[list(it) for it in aligner.map_batch(queries)]``."""

    def __iter__(self) -> MappingIterator: ...
    def __next__(self) -> Mapping: ...
    @property
    def consumed(self) -> bool:
        """Whether `next()` was called (the writers of `tessiqpy.io` refuse such an iterator)."""

class Aligner:
    """Maps queries against its own copy of an index."""

    def __init__(
        self,
        index: Index,
        preset: Preset | None = None,
        do_cigar: bool = True,
        do_cs: bool = True,
        do_md: bool = True,
    ) -> None: ...
    @staticmethod
    def from_fasta(path: str | os.PathLike[str], preset: Preset | None = None) -> Aligner: ...
    @staticmethod
    def from_index(path: str | os.PathLike[str], preset: Preset | None = None, *, mmap: bool = True) -> Aligner: ...
    def map(self, query_name: bytes, query_seq: bytes) -> MappingIterator: ...
    def map_batch(
        self, queries: Sequence[tuple[bytes, bytes]], *, learn_junctions: bool = False
    ) -> list[MappingIterator]: ...
    def map_pair(
        self, query_name: bytes, query_seq1: bytes, query_seq2: bytes
    ) -> tuple[MappingIterator, MappingIterator]: ...
    def map_pairs(
        self, pairs: Sequence[tuple[bytes, bytes, bytes]]
    ) -> list[tuple[MappingIterator, MappingIterator]]: ...
    def map_pairs_table(self, pairs: Sequence[tuple[bytes, bytes, bytes]]) -> MappingTable: ...
    def map_table(self, queries: Sequence[tuple[bytes, bytes]]) -> MappingTable: ...
    def load_junctions_bed(self, path: str | os.PathLike[str]) -> None: ...
    def load_junctions_spsc(self, path: str | os.PathLike[str], scale: float | None = None) -> None: ...
    def seq(self, name: str, start: int | None = None, end: int | None = None) -> str: ...
    @property
    def seq_names(self) -> list[str]: ...
    @property
    def options(self) -> MapOptions:
        """The mapping options: reading returns a copy; assigning a MapOptions
        sets every value, keeping the preset's modes.

        A sub-object read from `MapOptions` (``o.chaining``) is a copy, and so
        is `Aligner.options`: change the copy, assign it back, then assign the
        options to the aligner::

            o = aligner.options
            ch = o.chaining
            ch.min_chain_score = 100
            o.chaining = ch
            aligner.options = o

        Assigning the options while a batch runs on the aligner (in another
        thread) raises RuntimeError "Already borrowed"."""
    @options.setter
    def options(self, value: MapOptions) -> None: ...

# ---- options (plain value holders; sub-objects are copies)

class SeedingParams:
    """A sub-object read from `MapOptions` (``o.chaining``) is a copy, and so
    is `Aligner.options`: change the copy, assign it back, then assign the
    options to the aligner::

        o = aligner.options
        ch = o.chaining
        ch.min_chain_score = 100
        o.chaining = ch
        aligner.options = o

    Assigning the options while a batch runs on the aligner (in another
    thread) raises RuntimeError "Already borrowed"."""

    mid_occ: int
    max_occ: int
    max_max_occ: int
    occ_dist: int
    q_occ_frac: float
    min_mid_occ: int
    max_mid_occ: int

class ChainingParams:
    """A sub-object read from `MapOptions` (``o.chaining``) is a copy, and so
    is `Aligner.options`: change the copy, assign it back, then assign the
    options to the aligner::

        o = aligner.options
        ch = o.chaining
        ch.min_chain_score = 100
        o.chaining = ch
        aligner.options = o

    Assigning the options while a batch runs on the aligner (in another
    thread) raises RuntimeError "Already borrowed"."""

    min_cnt: int
    min_chain_score: int
    max_gap: int
    max_gap_ref: int
    max_dist_x: int
    max_dist_y: int
    bandwidth: int
    bandwidth_long: int
    max_chain_skip: int
    max_chain_iter: int
    chn_pen_gap: float
    chn_pen_skip: float
    chain_gap_scale: float
    rmq_rescue_size: int
    rmq_rescue_ratio: float
    rmq_inner_dist: int
    rmq_size_cap: int

class ScoringParams:
    """A sub-object read from `MapOptions` (``o.chaining``) is a copy, and so
    is `Aligner.options`: change the copy, assign it back, then assign the
    options to the aligner::

        o = aligner.options
        ch = o.chaining
        ch.min_chain_score = 100
        o.chaining = ch
        aligner.options = o

    Assigning the options while a batch runs on the aligner (in another
    thread) raises RuntimeError "Already borrowed"."""

    match_score: int
    mismatch_penalty: int
    gap_open: int
    gap_extend: int
    gap_open2: int
    gap_extend2: int
    transition: int
    ambig_penalty: int
    noncanon_penalty: int
    junc_bonus: int
    junc_pen: int

class AlignmentParams:
    """A sub-object read from `MapOptions` (``o.chaining``) is a copy, and so
    is `Aligner.options`: change the copy, assign it back, then assign the
    options to the aligner::

        o = aligner.options
        ch = o.chaining
        ch.min_chain_score = 100
        o.chaining = ch
        aligner.options = o

    Assigning the options while a batch runs on the aligner (in another
    thread) raises RuntimeError "Already borrowed"."""

    zdrop: int
    zdrop_inv: int
    end_bonus: int
    max_sw_mat: int
    min_dp_max: int
    min_dp_len: int
    anchor_ext_len: int
    anchor_ext_shift: int
    max_clip_ratio: float

class FilteringParams:
    """A sub-object read from `MapOptions` (``o.chaining``) is a copy, and so
    is `Aligner.options`: change the copy, assign it back, then assign the
    options to the aligner::

        o = aligner.options
        ch = o.chaining
        ch.min_chain_score = 100
        o.chaining = ch
        aligner.options = o

    Assigning the options while a batch runs on the aligner (in another
    thread) raises RuntimeError "Already borrowed"."""

    best_n: int
    pri_ratio: float
    mask_level: float
    mask_len: int
    is_splice: bool
    alt_drop: float
    seed: int
    chain_skip_scale: float
    max_qlen: int
    jump_min_match: int

class PairedEndParams:
    """A sub-object read from `MapOptions` (``o.chaining``) is a copy, and so
    is `Aligner.options`: change the copy, assign it back, then assign the
    options to the aligner::

        o = aligner.options
        ch = o.chaining
        ch.min_chain_score = 100
        o.chaining = ch
        aligner.options = o

    Assigning the options while a batch runs on the aligner (in another
    thread) raises RuntimeError "Already borrowed"."""

    max_frag_len: int
    pe_ori: int
    pe_bonus: int

class MapOptions:
    seeding: SeedingParams
    chaining: ChainingParams
    scoring: ScoringParams
    alignment: AlignmentParams
    filtering: FilteringParams
    pairing: PairedEndParams
    mini_batch_size: int

# ---- private: compiled helpers of tessiqpy.io and tessiqpy.cli

_io: ModuleType
