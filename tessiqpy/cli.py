"""The ``tessiq`` command: build an index, map reads to PAF, SAM or BAM.

    tessiq index [-x PRESET] [-k K] [-w W] -o REF.tmi REF.fa[.gz]
    tessiq map [-x PRESET] [-t THREADS] [-a] [--cs] [--md] [--junc-bed FILE] [-o OUT] REF READS...
    tessiq map --dask SCHEDULER [--partition-size SIZE] [-x PRESET] [-a] ... -o OUT REF READS...

Reads are mapped in bounded batches, in input order: the next batch is read
while the current one maps, and each batch is mapped and formatted on the
worker pool by one compiled call, so no Python object is made per read or
per mapping. Read files are read strictly: a record cut short or with a
quality of another length than its sequence stops the run rather than
being dropped or written without qualities. Errors end the run with one
line on standard error; output named with -o follows the rules of
`_output` (a temporary file renamed when complete; devices and FIFOs
written in place).
"""

from __future__ import annotations

import argparse
import contextlib
import os
import queue
import shlex
import signal
import struct
import sys
import threading
import time

from ._output import OutputError

PRESETS = {
    "map-ont": "MapOnt", "map-pb": "MapPb", "map-hifi": "MapHifi", "sr": "Sr", "splice": "Splice",
    "splice:sr": "SpliceSr", "splice:hq": "SpliceHq", "asm5": "Asm5", "asm10": "Asm10", "asm20": "Asm20",
    "lr:hq": "LrHq", "lr:hqae": "LrHqae", "map-iclr": "MapIclr", "cdna": "Cdna", "ava-ont": "AvaOnt",
    "ava-pb": "AvaPb",
}

# A batch holds at most this many bases or reads; with the one read ahead,
# memory stays flat however many reads the input has.
BATCH_BASES = 5_000_000
BATCH_READS = 50_000


class CliError(Exception):
    """A failure reported as one line, without a traceback."""


class _Terminated(KeyboardInterrupt):
    """SIGTERM: stops the run as an interrupt does, with its own exit status."""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str):  # one line instead of usage + message
        self.exit(2, f"{self.prog}: error: {message} (see '{self.prog} --help')\n")


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got '{text}'") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got '{text}'")
    return value


def _count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = -1
    if value < 0:
        raise argparse.ArgumentTypeError(f"expected a count (0 or more), got '{text}'")
    return value


def _size(text: str) -> int:
    """A byte count: a positive integer with an optional k, M or G suffix (powers of 1024)."""
    units = {"k": 1 << 10, "m": 1 << 20, "g": 1 << 30}
    body, scale = text, 1
    if text and text[-1].lower() in units:
        body, scale = text[:-1], units[text[-1].lower()]
    try:
        value = int(body) * scale
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a size such as 64M, got '{text}'") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a size such as 64M, got '{text}'")
    return value


def version_text() -> str:
    """The version and what this build uses: the gzip inflater and the
    vector instruction sets (built in, offered by this CPU, and the level
    the alignment kernels run)."""
    from . import __version__, _tessiqpy

    info = _tessiqpy._io.build_info()
    if info["inflater"] == "isa-l":
        inflater = "ISA-L (igzip)"
    else:
        inflater = ("zlib (ISA-L was not found when this was built; with Debian's libisal-dev installed "
                    "before `pip install .`, gzip input reads faster)")
    return (f"tessiq {__version__}\n"
            f"gzip inflater: {inflater}\n"
            f"vector instructions: built for {', '.join(info['kernels'])}; this CPU has {', '.join(info['cpu'])}; "
            f"alignment kernels run {info['dp_level'].replace('sse41', 'sse4.1')}")


class _VersionAction(argparse.Action):
    def __init__(self, option_strings, dest=argparse.SUPPRESS, default=argparse.SUPPRESS, help=None):
        super().__init__(option_strings=option_strings, dest=dest, default=default, nargs=0, help=help)

    def __call__(self, parser, namespace, values, option_string=None):
        sys.stdout.write(version_text() + "\n")
        parser.exit(0)


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="tessiq", description="Map DNA/RNA reads against a reference.")
    parser.add_argument("--version", action=_VersionAction,
                        help="show the version, the gzip inflater and the vector instruction sets, and exit")
    sub = parser.add_subparsers(dest="command", required=True, parser_class=_Parser)
    preset_help = "preset: " + ", ".join(PRESETS) + " (default map-ont)"

    ix = sub.add_parser("index", help="build an index file from a FASTA file",
                        description="Build an index file from a FASTA file (plain or gzip).")
    ix.add_argument("-x", dest="preset", default="map-ont", choices=list(PRESETS), metavar="PRESET", help=preset_help)
    ix.add_argument("-k", type=_positive, help="k-mer size (default: the preset's)")
    ix.add_argument("-w", type=_positive, help="minimizer window size (default: the preset's)")
    ix.add_argument("-o", dest="output", required=True, metavar="REF.tmi", help="the index file to write")
    ix.add_argument("-t", dest="threads", type=_positive, metavar="THREADS", help="worker threads (default: all CPUs)")
    ix.add_argument("reference", metavar="REF.fa", help="FASTA file, plain or gzip (or FASTQ: an index of the reads)")
    ix.set_defaults(func=run_index)

    mp = sub.add_parser("map", help="map reads to PAF, SAM or BAM",
                        description="Map reads against a reference (a FASTA file or an index file). Writes PAF "
                        "by default, SAM with -a or an output name ending in .sam, BAM with a name ending in "
                        ".bam (needs pysam).")
    mp.add_argument("-x", dest="preset", default="map-ont", choices=list(PRESETS), metavar="PRESET", help=preset_help)
    mp.add_argument("-t", dest="threads", type=_positive, metavar="THREADS", help="worker threads (default: all CPUs)")
    mp.add_argument("-a", dest="sam", action="store_true", help="write SAM")
    mp.add_argument("-N", dest="best_n", type=_count, metavar="N", help="report at most N secondary alignments "
                    "per read (default: the preset's, 5 for long reads; 0: primary and supplementary ones only)")
    mp.add_argument("--cs", action="store_true", help="add cs tags")
    mp.add_argument("--md", action="store_true", help="add MD tags")
    mp.add_argument("-R", dest="read_group", metavar="RG", help="read group line for SAM/BAM output, such as "
                    "'@RG\\tID:run1\\tSM:sample1' (\\t or tabs between fields): written in the header, and "
                    "its ID tags every record")
    mp.add_argument("--junc-bed", metavar="FILE", help="splice junctions (BED) for spliced alignment")
    mp.add_argument("--no-learn-junctions", dest="learn_junctions", action="store_false",
                    help="splice:sr: do not learn introns from the reads to place the short ends of others")
    mp.add_argument("-o", dest="output", metavar="OUT", help="output file (default: standard output)")
    mp.add_argument("-q", "--quiet", action="store_true", help="no progress on standard error")
    mp.add_argument("--dask", metavar="SCHEDULER", help="map on the Dask cluster at this scheduler address "
                    "(needs 'tessiqpy[dask]' and -o; the workers read REF, READS and write OUT, so use paths "
                    "they can see)")
    mp.add_argument("--partition-size", type=_size, metavar="SIZE", help="with --dask: bytes of read text "
                    "per partition (default 64M; k, M, G suffixes)")
    mp.add_argument("reference", metavar="REF", help="FASTA or FASTQ file (plain or gzip; FASTQ reads become the "
                    "targets, as read overlaps need) or index file")
    mp.add_argument("reads", nargs="+", metavar="READS", help="FASTA/FASTQ files, plain or gzip; - for standard "
                    "input (read strictly: a cut or malformed FASTQ record stops the run)")
    mp.set_defaults(func=run_map)
    return parser


def _preset(name: str):
    from . import Preset

    return getattr(Preset, PRESETS[name])


def _output(path: str | None):
    from ._output import Output

    return Output(path)


def _first_duplicate(names) -> str | None:
    seen = set()
    for name in names:
        if name in seen:
            return name
        seen.add(name)
    return None


def _refuse_duplicates(names, path: str) -> None:
    # Records on either copy could not say which one they mean, and SAM
    # readers refuse a header with the name twice.
    dup = _first_duplicate(names)
    if dup is not None:
        raise CliError(f"reference '{path}' has more than one sequence named '{dup}'")


def _check_readable(path: str, what: str) -> None:
    if path == "-":
        return
    if not os.path.exists(path):
        raise CliError(f"cannot open {what} '{path}': No such file or directory")
    if os.path.isdir(path):
        raise CliError(f"cannot open {what} '{path}': Is a directory")
    if not os.access(path, os.R_OK):
        raise CliError(f"cannot open {what} '{path}': Permission denied")


def run_index(args, command_line: str) -> int:
    from . import _tessiqpy

    _check_readable(args.reference, "reference")
    if args.k is not None and not 1 <= args.k <= 28:
        raise CliError(f"-k must be 1..28, got {args.k}")
    if args.w is not None and not 1 <= args.w <= 255:
        raise CliError(f"-w must be 1..255, got {args.w}")
    out = _output(args.output)
    try:
        index = _tessiqpy._io.build_index(args.reference, _preset(args.preset), args.k, args.w)
        names = index.seq_names
        if not names:
            raise CliError(f"no sequences in '{args.reference}' (expected FASTA or FASTQ)")
        _refuse_duplicates(names, args.reference)
        try:
            index.save(out.writer_path())
        except OSError as e:
            raise CliError(f"cannot write '{args.output}': {_reason(e)}") from None
        out.commit()
    finally:
        out.discard()
    return 0


def _reason(e: OSError) -> str:
    """The system's text of a failure reported by the extension (whose
    message may hold a temporary file's name)."""
    if e.errno:
        return os.strerror(e.errno)
    text = str(e)
    return text.rsplit(": ", 1)[-1] if ": " in text else text


def load_aligner(path: str, preset, preset_name: str | None = None):
    """An aligner from a FASTA file, a FASTQ file (its reads are the targets,
    as read overlaps need; read strictly) or an index file, chosen by the
    file's first bytes (FASTA and FASTQ plain or gzip; the index is built as
    the file is read, with the preset's k, w and compression). A reference
    with two sequences of one name is refused. With `preset_name`, an index
    file built with other k, w or compression than the preset's gives one
    warning line on standard error (the index's are used)."""
    from . import Aligner, _tessiqpy

    _check_readable(path, "reference")
    with open(path, "rb") as f:
        head = f.read(4)
    if not head:
        raise CliError(f"reference '{path}' is empty")
    index_file = not (head[:1] in (b">", b"@") or head[:2] == b"\x1f\x8b")
    try:
        if not index_file:
            aligner = _tessiqpy._io.reference_aligner(path, preset)
        else:
            aligner = Aligner.from_index(path, preset=preset)
    except OSError as e:
        text = str(e)
        raise CliError(text if path in text else f"reference '{path}': {text}") from None
    names = aligner.seq_names
    if not names:
        raise CliError(f"no sequences in reference '{path}'")
    _refuse_duplicates(names, path)
    if index_file and preset_name is not None:
        _warn_other_sketch(path, _tessiqpy._io.sketch_params(aligner), preset, preset_name)
    return aligner


def _warn_other_sketch(path: str, index_params, preset, preset_name: str) -> None:
    """One line on standard error when the index was built with other k, w
    or homopolymer compression than the preset indexes with: the index's
    are used, and the mappings differ from what the preset gives."""
    from . import _tessiqpy

    wanted = tuple(_tessiqpy._io.preset_sketch_params(preset))
    if tuple(index_params) == wanted:
        return

    def show(k, w, hpc):
        return f"k={k}, w={w}, homopolymer compression {'on' if hpc else 'off'}"

    sys.stderr.write(f"tessiq: warning: index '{path}' was built with {show(*index_params)}; preset "
                     f"{preset_name} indexes with {show(*wanted)}; mapping with the index's\n")


def _index_file_params(path: str):
    """(k, w, homopolymer compression) from the header of an index file of
    this system's own format, or None for other files."""
    try:
        with open(path, "rb") as f:
            head = f.read(21)
    except OSError:
        return None
    if len(head) < 21 or head[:4] != b"TMMI" or head[20] > 1:
        return None
    k, w = struct.unpack_from("<QQ", head, 4)
    return k, w, bool(head[20])


def _read_group(line: str | None, sam: bool) -> str | None:
    """The ID of the -R line (None without one); SAM and BAM only."""
    if line is None:
        return None
    if not sam:
        raise CliError("-R needs SAM or BAM output (-a, or -o with .sam or .bam)")
    from .io import parse_read_group

    try:
        return parse_read_group(line)[1]
    except ValueError as e:
        raise CliError(f"-R: {e}") from None


def limit_secondaries(aligner, best_n: int | None) -> None:
    """At most `best_n` secondary alignments per read (None: the preset's)."""
    if best_n is None:
        return
    options = aligner.options
    filtering = options.filtering
    filtering.best_n = best_n
    options.filtering = filtering
    aligner.options = options


def _batches(paths):
    """Every batch of every read file, in order; the files are read strictly."""
    from . import _tessiqpy

    for path in paths:
        shown = "standard input" if path == "-" else path
        try:
            reader = _tessiqpy._io.ReadBatcher(path, strict=True)
            while (batch := reader.next_batch(BATCH_BASES, BATCH_READS)) is not None:
                yield batch
        except (OSError, ValueError) as e:
            text = str(e)
            raise CliError(text if text.startswith(shown) or f"'{shown}'" in text else f"{shown}: {text}") from None


class _Progress:
    def __init__(self, enabled: bool) -> None:
        self.enabled = enabled
        self.reads = self.bases = 0
        self.start = time.perf_counter()

    def add(self, reads: int, bases: int) -> None:
        self.reads += reads
        self.bases += bases
        if self.enabled:
            rate = self.reads / max(time.perf_counter() - self.start, 1e-9)
            sys.stderr.write(f"\r[tessiq] {self.reads:,} reads, {self.bases / 1e6:,.1f} Mbp, {rate:,.0f} reads/s ")
            sys.stderr.flush()

    def done(self) -> None:
        if self.enabled and self.reads:
            sys.stderr.write("\n")


def run_map_dask(args, command_line: str) -> int:
    """tessiq map --dask: the partitions are mapped by the cluster's workers,
    which write shards next to the output and then the merged file."""
    if not args.output:
        raise CliError("--dask needs -o OUT (a path the workers can write)")
    if args.output.endswith(".bam"):
        raise CliError("--dask writes PAF or SAM, not BAM")
    if args.threads:
        raise CliError("-t cannot be combined with --dask: each worker uses its own threads")
    for path in args.reads:
        if path == "-":
            raise CliError("--dask cannot read standard input: give read files the workers can see")
        _check_readable(path, "read file")
    _check_readable(args.reference, "reference")
    if args.junc_bed:
        _check_readable(args.junc_bed, "junction file")
    sam = args.sam or args.output.endswith(".sam")
    _read_group(args.read_group, sam)
    _check_dask_output(args.output)
    params = _index_file_params(args.reference)
    if params is not None:
        _warn_other_sketch(args.reference, params, _preset(args.preset), args.preset)
    try:
        from distributed import Client

        from . import dask as tdask
    except ImportError:
        raise CliError("--dask needs Dask: pip install 'tessiqpy[dask]'") from None
    try:
        client = Client(args.dask, timeout="20s")
    except (OSError, TimeoutError, ValueError) as e:
        raise CliError(f"cannot reach the Dask scheduler at '{args.dask}': {e}") from None
    try:
        with _Interrupts():
            tdask.write_reads(
                args.reference, args.reads, args.output, preset=PRESETS[args.preset], junc_bed=args.junc_bed,
                best_n=args.best_n, read_group=args.read_group, sam=sam, cs=args.cs, md=args.md,
                learn_junctions=args.preset == "splice:sr" and args.learn_junctions,
                partition_size=args.partition_size or tdask.DEFAULT_PARTITION_SIZE, command_line=command_line)
    finally:
        client.close()
    return 0


def _check_dask_output(path: str) -> None:
    """The -o checks of the command, made here before the workers write:
    a directory, a missing folder or a folder that cannot be written is
    refused (the workers follow the same rules as the command)."""
    from ._output import in_place, resolve, temporary_beside

    target, st = resolve(path)
    if not in_place(st):
        tmp, fd = temporary_beside(target, path, st)
        os.close(fd)
        os.unlink(tmp)


def run_map(args, command_line: str) -> int:
    if args.dask:
        return run_map_dask(args, command_line)
    if args.partition_size:
        raise CliError("--partition-size needs --dask")
    from . import _tessiqpy
    from .io import BamWriter, sam_header

    out_name = args.output or ""
    fmt = "bam" if out_name.endswith(".bam") else "sam" if (args.sam or out_name.endswith(".sam")) else "paf"
    if fmt == "bam":
        try:
            import pysam  # noqa: F401
        except ImportError:
            raise CliError("BAM output needs pysam: pip install 'tessiqpy[pysam]'") from None
    rg_id = _read_group(args.read_group, fmt != "paf")
    for path in args.reads:
        _check_readable(path, "read file")
    if args.junc_bed:
        _check_readable(args.junc_bed, "junction file")
    # The output is checked (and its temporary file made) before the
    # reference is loaded: a path that cannot be written fails at once.
    out = _output(args.output)
    progress = _Progress(sys.stderr.isatty() and not args.quiet)
    try:
        aligner = load_aligner(args.reference, _preset(args.preset), args.preset)
        limit_secondaries(aligner, args.best_n)
        if args.junc_bed:
            aligner.load_junctions_bed(args.junc_bed)
        if fmt == "bam":
            bam = _Bam(BamWriter, out, aligner, command_line, args.read_group)
            write = bam.write
        else:
            out.open_binary()
            if fmt == "sam":
                out.write(sam_header(aligner, command_line, args.read_group).encode())
            write = out.write
        sam = fmt != "paf"
        # Three stages overlap: the next batch is read and the previous
        # output written while the current batch maps (reading, mapping and
        # writing all release the interpreter lock while they work).
        batches = _Ahead(_batches(args.reads))
        sink = _Sink(write)
        # Spliced short reads: introns that reads show with long overhangs
        # place the ends of other reads too short to align alone; the
        # introns learned carry over from batch to batch.
        learned = _tessiqpy._io.LearnedJunctions() if args.preset == "splice:sr" and args.learn_junctions else None
        with _Interrupts() as interrupts:
            while (batch := batches.get()) is not None:
                with interrupts.deferred():
                    text = _tessiqpy._io.map_text(aligner, batch, sam, args.cs, args.md, learned, rg_id)
                sink.put(text)
                progress.add(len(batch), batch.bases)
            sink.close()
        if fmt == "bam":
            bam.close()
        out.commit()
    finally:
        progress.done()
        out.discard()
    return 0


class _Bam:
    """BAM through pysam into the output's file; a write error (a full disk)
    becomes one line naming the -o path, without the library's own report."""

    def __init__(self, writer_class, out, aligner, command_line: str, read_group: str | None) -> None:
        import pysam

        pysam.set_verbosity(0)  # its "[E::...]" lines would follow ours
        self._path = out.path
        self._writer = None
        self._writer = self._guard(lambda: writer_class(out.writer_path(), aligner, command_line, read_group))

    def _guard(self, call):
        try:
            return call()
        except OSError as e:
            # A failed record write carries no system error; closing the
            # file (which must happen anyway) reports it.
            if e.errno is None and self._writer is not None:
                try:
                    self._writer.close()
                except OSError as closing:
                    e = closing
            raise CliError(f"cannot write '{self._path}': {_reason(e)}") from None

    def write(self, text) -> None:
        self._guard(lambda: self._writer.write_sam_text(bytes(text)))

    def close(self) -> None:
        self._guard(self._writer.close)


def _on_sigterm(signum, frame):
    raise _Terminated


class _Interrupts:
    """SIGINT raises KeyboardInterrupt and SIGTERM _Terminated (one too, with
    exit status 143 rather than 130), except inside a call into the extension, where an exception raised in the middle of the call could
    surface as some other error: there they are noted and raised when the
    call returns."""

    def __init__(self) -> None:
        self.hit = None  # the signal noted inside a call
        self.inside = False
        self.previous = {}

    @staticmethod
    def _error(signum) -> KeyboardInterrupt:
        return _Terminated() if signum == signal.SIGTERM else KeyboardInterrupt()

    def _handler(self, signum, frame) -> None:
        if not self.inside:
            raise self._error(signum)
        self.hit = self.hit or signum

    @contextlib.contextmanager
    def deferred(self):
        self.inside = True
        try:
            yield
        finally:
            self.inside = False
        if self.hit:
            raise self._error(self.hit)

    def __enter__(self):
        if _main_thread():
            for sig in (signal.SIGINT, signal.SIGTERM):
                self.previous[sig] = signal.signal(sig, self._handler)
        return self

    def __exit__(self, *exc) -> None:
        for sig, handler in self.previous.items():
            signal.signal(sig, handler)


class _Ahead:
    """Runs an iterator ahead of its consumer in a daemon thread (a daemon, so
    that an interrupted run does not wait for a read that never ends)."""

    _END = object()

    def __init__(self, iterator) -> None:
        self._queue = queue.Queue(maxsize=1)
        threading.Thread(target=self._run, args=(iterator,), daemon=True).start()

    def _run(self, iterator) -> None:
        try:
            for item in iterator:
                self._queue.put((item, None))
            self._queue.put((self._END, None))
        except BaseException as e:  # handed to the consumer
            self._queue.put((None, e))

    def get(self):
        """The next item, or None at the end; re-raises the producer's error."""
        item, error = self._queue.get()
        if error is not None:
            raise error
        return None if item is self._END else item


class _Sink:
    """Calls `write` on each item in a daemon thread, in order."""

    def __init__(self, write) -> None:
        self._write = write
        self._queue = queue.Queue(maxsize=1)
        self._error = None
        self._done = threading.Event()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self) -> None:
        while (item := self._queue.get()) is not None:
            if self._error is None:
                try:
                    self._write(item)
                except BaseException as e:  # re-raised by put or close
                    self._error = e
        self._done.set()

    def _check(self) -> None:
        if self._error is not None:
            raise self._error

    def put(self, item) -> None:
        self._check()
        self._queue.put(item)

    def close(self) -> None:
        """Waits until everything is written."""
        self._queue.put(None)
        self._done.wait()
        self._check()


def main(argv: list[str] | None = None) -> int:
    raw = sys.argv[1:] if argv is None else list(argv)
    args = build_parser().parse_args(raw)
    # The worker pool takes its size from TESSIQ_THREADS when it starts,
    # which is at the first parallel call, after this.
    if getattr(args, "threads", None):
        os.environ["TESSIQ_THREADS"] = str(args.threads)
    # NumPy only carries the output text here; its BLAS threads would only
    # start up and compete with the mapping threads.
    for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ.setdefault(var, "1")
    command_line = " ".join(shlex.quote(a) for a in ["tessiq", *raw])
    from . import FatalError

    previous = signal.signal(signal.SIGTERM, _on_sigterm) if _main_thread() else None
    try:
        return args.func(args, command_line)
    except (CliError, OutputError) as e:
        return _fail(str(e))
    except (OSError, ValueError, FatalError) as e:
        if isinstance(e, BrokenPipeError):
            return _quiet_broken_pipe()
        text = str(e) or type(e).__name__
        return _fail(text)
    except _Terminated:
        sys.stderr.write("tessiq: terminated\n")
        return 143
    except KeyboardInterrupt:
        sys.stderr.write("tessiq: interrupted\n")
        return 130
    finally:
        if previous is not None:
            signal.signal(signal.SIGTERM, previous)


def _main_thread() -> bool:
    return threading.current_thread() is threading.main_thread()


def _fail(text: str) -> int:
    sys.stderr.write(f"tessiq: error: {text.splitlines()[0] if text else 'failed'}\n")
    return 1


def _quiet_broken_pipe() -> int:
    # The reader of standard output went away (say, `| head`): stop quietly.
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
    except OSError:
        pass
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
