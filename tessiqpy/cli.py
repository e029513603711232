"""The ``tessiq`` command: build an index, map reads to PAF, SAM or BAM.

    tessiq index [-x PRESET] [-k K] [-w W] [-m SIZE] [--stream-format] -o REF.tmi REF.fa[.gz]
    tessiq map [-x PRESET] [-t THREADS] [-a] [--cs] [--md] [--junc-bed FILE] [--no-mmap] [-o OUT] REF READS...
    tessiq map -x sr|splice:sr [-a] [-o OUT] REF READS_1 READS_2   (or -p REF INTERLEAVED)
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
import os
import shlex
import signal
import sys

from ._loading import (LoadError, check_readable, index_file_params, limit_secondaries, load_aligner, preset,
                       presets, reason, refuse_duplicates, warn_other_sketch)
from ._output import OutputError, silence_stdout
from ._pipeline import Ahead, Bam, Interrupts, Progress, Sink, Terminated, batches, pair_batches
from ._pipeline import main_thread, on_sigterm

class CliError(Exception):
    """A failure reported as one line, without a traceback."""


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
    preset_help = "preset: " + ", ".join(presets()) + " (default map-ont)"

    ix = sub.add_parser("index", help="build an index file from a FASTA file",
                        description="Build an index file from a FASTA file (plain or gzip).")
    ix.add_argument("-x", dest="preset", default="map-ont", choices=list(presets()), metavar="PRESET", help=preset_help)
    ix.add_argument("-k", type=_positive, help="k-mer size (default: the preset's)")
    ix.add_argument("-w", type=_positive, help="minimizer window size (default: the preset's)")
    ix.add_argument("-o", dest="output", required=True, metavar="REF.tmi", help="the index file to write")
    ix.add_argument("-t", dest="threads", type=_positive, metavar="THREADS", help="worker threads (default: all CPUs)")
    ix.add_argument("-m", "--memory", dest="memory", type=_size, metavar="SIZE", help="build within about SIZE "
                    "of memory (k, M, G suffixes) by filling the seed table in parts, each sketching the "
                    "reference again: the same index, more time (default: one part)")
    ix.add_argument("--stream-format", action="store_true", help="write the stream format (magic TMMI, read "
                    "into each process's memory) instead of the mapped format (read in place and shared "
                    "between processes)")
    ix.add_argument("reference", metavar="REF.fa", help="FASTA file, plain or gzip (or FASTQ: an index of the reads)")
    ix.set_defaults(func=run_index)

    mp = sub.add_parser("map", help="map reads to PAF, SAM or BAM",
                        description="Map reads against a reference (a FASTA file or an index file). Writes PAF "
                        "by default, SAM with -a or an output name ending in .sam, BAM with a name ending in "
                        ".bam (needs pysam).")
    mp.add_argument("-x", dest="preset", default="map-ont", choices=list(presets()), metavar="PRESET", help=preset_help)
    mp.add_argument("-t", dest="threads", type=_positive, metavar="THREADS", help="worker threads (default: all CPUs)")
    mp.add_argument("-a", dest="sam", action="store_true", help="write SAM")
    mp.add_argument("-N", dest="best_n", type=_count, metavar="N", help="report at most N secondary alignments "
                    "per read (default: the preset's, 5 for long reads; 0: primary and supplementary ones only)")
    mp.add_argument("--cs", action="store_true", help="add cs tags")
    mp.add_argument("--md", action="store_true", help="add MD tags")
    mp.add_argument("-R", dest="read_group", metavar="RG", help="read group line for SAM/BAM output, such as "
                    "'@RG\\tID:run1\\tSM:sample1' (\\t or tabs between fields): written in the header, and "
                    "its ID tags every record")
    mp.add_argument("-p", "--interleaved", action="store_true", help="sr, splice:sr: one read file holding "
                    "both mates of each pair, mate 1 then mate 2")
    mp.add_argument("--single", action="store_true", help="sr, splice:sr: map two read files one after the "
                    "other as unpaired reads instead of as the mates of pairs")
    mp.add_argument("--junc-bed", metavar="FILE", help="splice junctions (BED) for spliced alignment")
    mp.add_argument("--no-learn-junctions", dest="learn_junctions", action="store_false",
                    help="splice:sr: do not learn introns from the reads to place the short ends of others")
    mp.add_argument("-o", dest="output", metavar="OUT", help="output file (default: standard output)")
    mp.add_argument("-q", "--quiet", action="store_true", help="no progress on standard error")
    mp.add_argument("--sort", action="store_true", help="coordinate-sorted BAM with its .bai index (also when -o "
                    "ends in .sorted.bam); sorts in bounded memory with temporary files beside the output")
    mp.add_argument("--copy-tags", metavar="TAGS", help="unaligned BAM/CRAM reads: copy these tags (comma-"
                    "separated, such as 'fi,fp,ri,rp') into their records; RG is kept anyway unless -R is given")
    mp.add_argument("--stats", metavar="FILE", help="write the run's statistics as JSON to FILE (reads, "
                    "mapped, mapping quality, identity and lengths, coverage per target, introns, pairs)")
    mp.add_argument("--no-mmap", dest="mmap", action="store_false", help="read a mapped-format index file "
                    "into private memory instead of mapping it in place (for a file on a network file system)")
    mp.add_argument("--dask", metavar="SCHEDULER", help="map on the Dask cluster at this scheduler address "
                    "(needs 'tessiqpy[dask]' and -o; the workers read REF, READS and write OUT, so use paths "
                    "they can see)")
    mp.add_argument("--partition-size", type=_size, metavar="SIZE", help="with --dask: bytes of read text "
                    "per partition (default 64M; k, M, G suffixes)")
    mp.add_argument("reference", metavar="REF", help="FASTA or FASTQ file (plain or gzip; FASTQ reads become the "
                    "targets, as read overlaps need) or index file")
    mp.add_argument("reads", nargs="+", metavar="READS", help="FASTA/FASTQ files, plain or gzip; - for standard "
                    "input (read strictly: a cut or malformed FASTQ record stops the run). With -x sr or "
                    "splice:sr, two files are the first and second mates of pairs (their names paired after "
                    "dropping a trailing /1 or /2)")
    mp.set_defaults(func=run_map)
    rp = sub.add_parser("report", help="an HTML report with plots from statistics files (tessiq map --stats)",
                        description="Turns statistics files of `tessiq map --stats` into one HTML page with "
                        "plots and a row per sample, the plots as PNG files beside it, and with --multiqc "
                        "MultiQC custom-content files. Plots need matplotlib: pip install 'tessiqpy[report]'.")
    rp.add_argument("-o", dest="output", metavar="REPORT.html", default="tessiq-report.html",
                    help="the page (default tessiq-report.html); plots go beside it as REPORT.<plot>.png")
    rp.add_argument("--multiqc", metavar="DIR", help="also write MultiQC custom-content files (tessiq_*_mqc.json) "
                    "into DIR")
    rp.add_argument("files", nargs="+", metavar="FILE", help="statistics files of tessiq map --stats")
    rp.set_defaults(func=run_report)
    return parser


def _output(path: str | None):
    from ._output import Output

    return Output(path)


def run_report(args, command_line: str) -> int:
    from .report import ReportError, write_multiqc, write_report

    try:
        if args.multiqc:
            write_multiqc(args.files, args.multiqc)
        write_report(args.files, args.output)
    except ReportError as e:
        raise CliError(str(e)) from None
    return 0


def run_index(args, command_line: str) -> int:
    from . import _tessiqpy

    check_readable(args.reference, "reference")
    if args.k is not None and not 1 <= args.k <= 28:
        raise CliError(f"-k must be 1..28, got {args.k}")
    if args.w is not None and not 1 <= args.w <= 255:
        raise CliError(f"-w must be 1..255, got {args.w}")
    out = _output(args.output)
    try:
        index = _tessiqpy._io.build_index(args.reference, preset(args.preset), args.k, args.w, args.memory)
        names = index.seq_names
        if not names:
            raise CliError(f"no sequences in '{args.reference}' (expected FASTA or FASTQ)")
        refuse_duplicates(names, args.reference)
        try:
            if args.stream_format:
                index.save(out.writer_path())
            else:
                index.save_mapped(out.writer_path())
        except OSError as e:
            raise CliError(f"cannot write '{args.output}': {reason(e)}") from None
        out.commit()
    finally:
        out.discard()
    return 0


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


PAIRED_PRESETS = ("sr", "splice:sr")


def paired_input(args) -> bool:
    """Whether the reads are pairs: two files (or one with -p) under a
    short-read preset, unless --single asks for unpaired reads."""
    if args.interleaved and args.single:
        raise CliError("--interleaved and --single exclude each other")
    if args.interleaved:
        if args.preset not in PAIRED_PRESETS:
            raise CliError(f"--interleaved needs -x sr or -x splice:sr, not -x {args.preset}")
        if len(args.reads) != 1:
            raise CliError(f"--interleaved takes one read file, got {len(args.reads)}")
        return True
    if args.single and args.preset not in PAIRED_PRESETS:
        raise CliError(f"--single needs -x sr or -x splice:sr (-x {args.preset} maps files in turn anyway)")
    return args.preset in PAIRED_PRESETS and len(args.reads) == 2 and not args.single


def run_map_dask(args, command_line: str) -> int:
    """tessiq map --dask: the partitions are mapped by the cluster's workers,
    which write shards next to the output and then the merged file."""
    if not args.output:
        raise CliError("--dask needs -o OUT (a path the workers can write)")
    if args.output.endswith(".bam"):
        raise CliError("--dask writes PAF or SAM, not BAM")
    if args.threads:
        raise CliError("-t cannot be combined with --dask: each worker uses its own threads")
    from . import _tessiqpy

    for path in args.reads:
        if path == "-":
            raise CliError("--dask cannot read standard input: give read files the workers can see")
        check_readable(path, "read file")
        if _tessiqpy._io.is_bam(path):
            raise CliError(f"--dask reads FASTA/FASTQ files, not BAM ('{path}'): map it without --dask")
    check_readable(args.reference, "reference")
    if args.junc_bed:
        check_readable(args.junc_bed, "junction file")
    sam = args.sam or args.output.endswith(".sam")
    _read_group(args.read_group, sam)
    _check_dask_output(args.output)
    params = index_file_params(args.reference)
    if params is not None:
        warn_other_sketch(args.reference, params, preset(args.preset), args.preset)
    try:
        from distributed import Client

        from . import dask as tdask
    except ImportError:
        raise CliError("--dask needs Dask: pip install 'tessiqpy[dask]'") from None
    try:
        client = Client(args.dask, timeout="20s")
    except (OSError, TimeoutError, ValueError) as e:
        raise CliError(f"cannot reach the Dask scheduler at '{args.dask}': {e}") from None
    paired = paired_input(args)
    try:
        stats_out = _output(args.stats) if args.stats else None
    except BaseException:
        client.close()
        raise
    try:
        with Interrupts():
            summary = tdask.write_reads(
                args.reference, args.reads, args.output, preset=str(preset(args.preset)).rsplit(".", 1)[-1], junc_bed=args.junc_bed,
                best_n=args.best_n, read_group=args.read_group, sam=sam, cs=args.cs, md=args.md,
                learn_junctions=args.preset == "splice:sr" and args.learn_junctions,
                paired=paired and not args.interleaved, interleaved=args.interleaved, stats=bool(args.stats),
                partition_size=args.partition_size or tdask.DEFAULT_PARTITION_SIZE, command_line=command_line)
        if stats_out is not None:
            stats_out.open_binary()
            stats_out.write(summary["stats_json"].encode())
            stats_out.commit()
    finally:
        client.close()
        if stats_out is not None:
            stats_out.discard()
    if paired and not args.quiet:
        from . import _tessiqpy

        sys.stderr.write(pair_summary(summary.get("pairs") or _tessiqpy._io.PairTally()) + "\n")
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
    fmt = ("bam" if out_name.endswith((".bam", ".cram")) else "sam" if (args.sam or out_name.endswith(".sam"))
           else "paf")
    sort = args.sort or out_name.endswith(".sorted.bam")
    if sort and fmt != "bam":
        raise CliError("--sort writes BAM or CRAM: give -o OUT.bam or OUT.cram")
    if fmt == "bam":
        from .io import bam_backend

        if out_name.endswith(".cram") and bam_backend() != "htslib":
            raise CliError("CRAM needs a build with htslib: apt-get install libhts-dev, then reinstall")
        if sort and bam_backend() != "htslib":
            raise CliError("sorted BAM needs a build with htslib: apt-get install libhts-dev, then reinstall")
        if bam_backend() == "pysam":
            try:
                import pysam  # noqa: F401
            except ImportError:
                raise CliError("BAM output needs htslib (libhts-dev) or pysam: pip install 'tessiqpy[pysam]'") \
                    from None
    rg_id = _read_group(args.read_group, fmt != "paf")
    paired = paired_input(args)
    copy_tags = [t for t in (args.copy_tags or "").split(",") if t]
    if any(len(t) != 2 for t in copy_tags):
        raise CliError(f"--copy-tags takes two-letter tags separated by commas, got {args.copy_tags!r}")
    # Unaligned BAM input: its read groups go into the header (the reads
    # keep their RG tags), unless -R names the one read group.
    header_groups = args.read_group
    if header_groups is None and fmt != "paf":
        seen = []
        for path in args.reads:
            if path != "-":
                seen += [g for g in _tessiqpy._io.bam_read_groups(path) if g not in seen]
        header_groups = seen or None
    for path in args.reads:
        check_readable(path, "read file")
    if args.junc_bed:
        check_readable(args.junc_bed, "junction file")
    # The output is checked (and its temporary file made) before the
    # reference is loaded: a path that cannot be written fails at once.
    out = _output(args.output)
    if sort and out.tmp is None:
        out.discard()
        raise CliError("--sort needs -o naming a regular file (the index goes beside it)")
    stats_out = _output(args.stats) if args.stats else None
    stats = _tessiqpy._io.RunStats() if args.stats else None
    progress = Progress(sys.stderr.isatty() and not args.quiet)
    ahead = sink = None
    try:
        aligner = load_aligner(args.reference, preset(args.preset), args.preset, mmap=args.mmap)
        limit_secondaries(aligner, args.best_n)
        if args.junc_bed:
            aligner.load_junctions_bed(args.junc_bed)
        if fmt == "bam":
            # Compression threads, but not for a device or FIFO: a write error
            # there is reported with its reason only from the writing thread.
            bam = Bam(BamWriter, out, aligner, command_line, header_groups, sort=sort,
                      threads=(args.threads or os.cpu_count() or 1) if out.tmp is not None else 1,
                      cram=out_name.endswith(".cram"))
            write = bam.write
        else:
            out.open_binary()
            if fmt == "sam":
                out.write(sam_header(aligner, command_line, header_groups).encode())
            write = out.write
        sam = fmt != "paf"
        # Three stages overlap: the next batch is read and the previous
        # output written while the current batch maps (reading, mapping and
        # writing all release the interpreter lock while they work).
        if paired:
            ahead = Ahead(pair_batches(args.reads[0], None if args.interleaved else args.reads[1], copy_tags,
                                       keep_rg=args.read_group is None))
            tally = _tessiqpy._io.PairTally()
        else:
            ahead = Ahead(batches(args.reads, copy_tags, keep_rg=args.read_group is None))
        sink = Sink(write)
        # Spliced short reads: introns that reads show with long overhangs
        # place the ends of other reads too short to align alone; the
        # introns learned carry over from batch to batch.
        learned = _tessiqpy._io.LearnedJunctions() if args.preset == "splice:sr" and args.learn_junctions else None
        with Interrupts() as interrupts:
            while (batch := ahead.get()) is not None:
                with interrupts.deferred():
                    if paired:
                        text = _tessiqpy._io.map_pairs_text(aligner, batch, sam, args.cs, args.md, learned, rg_id,
                                                            tally, stats)
                    else:
                        text = _tessiqpy._io.map_text(aligner, batch, sam, args.cs, args.md, learned, rg_id, stats)
                sink.put(text)
                progress.add(len(batch), batch.bases)
            sink.close()
        if fmt == "bam":
            bam.close()
        out.commit()
        if sort:  # the index was built beside the file under its temporary name
            ext = ".crai" if out_name.endswith(".cram") else ".bai"
            os.replace(bam.written_path + ext, out.target + ext)
        if stats_out is not None:
            stats_out.open_binary()
            stats_out.write(stats.to_json(aligner).encode())
            stats_out.commit()
    finally:
        # The reading and writing threads end before the interpreter does
        # (they may be inside a compiled call when the run fails).
        for stage in (ahead, sink):
            if stage is not None:
                stage.stop()
        progress.done()
        out.discard()
        if stats_out is not None:
            stats_out.discard()
    if paired and not args.quiet:
        sys.stderr.write(pair_summary(tally) + "\n")
    return 0


def pair_summary(tally) -> str:
    """The statistics line of a paired run."""
    if not tally.pairs:
        return "[tessiq] 0 pairs"
    text = f"[tessiq] {tally.pairs:,} pairs, {100 * tally.proper / tally.pairs:.2f}% properly paired"
    if tally.proper:
        text += f", insert size median {tally.span_median:g}, sd {tally.span_sd:.1f}"
    if tally.rescued:
        text += f", {tally.rescued:,} mates placed by rescue"
    return text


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

    previous = signal.signal(signal.SIGTERM, on_sigterm) if main_thread() else None
    try:
        return args.func(args, command_line)
    except (CliError, LoadError, OutputError) as e:
        return _fail(str(e))
    except (OSError, ValueError, FatalError) as e:
        if isinstance(e, BrokenPipeError):
            return _quiet_broken_pipe()
        text = str(e) or type(e).__name__
        return _fail(text)
    except Terminated:
        sys.stderr.write("tessiq: terminated\n")
        return 143
    except KeyboardInterrupt:
        sys.stderr.write("tessiq: interrupted\n")
        return 130
    finally:
        if previous is not None:
            signal.signal(signal.SIGTERM, previous)


def _fail(text: str) -> int:
    sys.stderr.write(f"tessiq: error: {text.splitlines()[0] if text else 'failed'}\n")
    return 1


def _quiet_broken_pipe() -> int:
    # The reader of standard output went away (say, `| head`): stop quietly.
    silence_stdout()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
