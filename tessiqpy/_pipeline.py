"""The stages of a mapping run of the command: read files in bounded
batches (read strictly), a reader and a writer thread around the mapping
call so that reading, mapping and writing overlap, BAM through pysam, the
progress line, and signals that stop the run between two calls into the
extension."""

from __future__ import annotations

import contextlib
import queue
import signal
import sys
import threading
import time

from . import _tessiqpy
from ._loading import LoadError, reason
from ._output import OutputError

# A batch holds at most this many bases or reads; with the one read ahead,
# memory stays flat however many reads the input has.
BATCH_BASES = 5_000_000
BATCH_READS = 50_000


def pair_batch_sizes() -> tuple[int, int]:
    """The most bases and pairs a batch of pairs holds. Each batch estimates
    its own insert-size model, so where batches are cut decides the output:
    the Dask path cuts its partitions along these same batches."""
    return BATCH_BASES, BATCH_READS // 2


def pair_input_error(error: Exception, path1, path2) -> str:
    """The line a pair input error gives: the reader's text, after the
    files' names unless it names one of them."""
    shown = [("standard input" if p == "-" else p) for p in (path1, path2) if p is not None]
    text = str(error)
    named = any(text.startswith(s) or f"'{s}'" in text for s in shown)
    return text if named else f"{' and '.join(shown)}: {text}"


class Terminated(KeyboardInterrupt):
    """SIGTERM: stops the run as an interrupt does, with its own exit status."""


def batches(paths, copy_tags=(), keep_rg=True):
    """Every batch of every read file, in order; the files are read strictly.
    Reads from unaligned BAM keep their RG tag (`keep_rg`) and `copy_tags`."""
    for path in paths:
        shown = "standard input" if path == "-" else path
        try:
            reader = _tessiqpy._io.ReadBatcher(path, strict=True, copy_tags=list(copy_tags), keep_rg=keep_rg)
            while (batch := reader.next_batch(BATCH_BASES, BATCH_READS)) is not None:
                yield batch
        except (OSError, ValueError) as e:
            text = str(e)
            raise LoadError(text if text.startswith(shown) or f"'{shown}'" in text else f"{shown}: {text}") from None


def pair_batches(path1, path2, copy_tags=(), keep_rg=True):
    """Every batch of pairs (mates interleaved) of two files, or of one
    interleaved file when `path2` is None; read strictly."""
    sizes = pair_batch_sizes()
    try:
        reader = _tessiqpy._io.PairedReadBatcher(path1, path2, strict=True, copy_tags=list(copy_tags),
                                                 keep_rg=keep_rg)
        while (batch := reader.next_batch(*sizes)) is not None:
            yield batch
    except (OSError, ValueError) as e:
        raise LoadError(pair_input_error(e, path1, path2)) from None


class Progress:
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


class Bam:
    """BAM (htslib, or pysam) into the output's file; a write error (a full
    disk) becomes one line naming the -o path, without the library's own
    report."""

    def __init__(self, writer_class, out, aligner, command_line: str, read_group: str | None, sort: bool = False,
                 threads: int = 1, cram: bool = False) -> None:
        from .io import bam_backend

        if bam_backend() == "pysam":
            import pysam

            pysam.set_verbosity(0)  # its "[E::...]" lines would follow ours
        self._path = out.path
        self._writer = None
        self.written_path = out.writer_path()
        self._writer = self._guard(lambda: writer_class(self.written_path, aligner, command_line, read_group,
                                                        sort=sort, threads=threads, cram=cram))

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
            raise OutputError(f"cannot write '{self._path}': {reason(e)}") from None

    def write(self, text) -> None:
        self._guard(lambda: self._writer.write_sam_text(bytes(text)))

    def close(self) -> None:
        self._guard(self._writer.close)


def on_sigterm(signum, frame):
    raise Terminated


class Interrupts:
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
        return Terminated() if signum == signal.SIGTERM else KeyboardInterrupt()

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
        if main_thread():
            for sig in (signal.SIGINT, signal.SIGTERM):
                self.previous[sig] = signal.signal(sig, self._handler)
        return self

    def __exit__(self, *exc) -> None:
        for sig, handler in self.previous.items():
            signal.signal(sig, handler)


class Ahead:
    """Runs an iterator ahead of its consumer in a daemon thread (a daemon, so
    that an interrupted run does not wait for a read that never ends)."""

    _END = object()

    def __init__(self, iterator) -> None:
        self._queue = queue.Queue(maxsize=1)
        self._stopping = False
        self._done = threading.Event()
        threading.Thread(target=self._run, args=(iterator,), daemon=True).start()

    def _run(self, iterator) -> None:
        try:
            for item in iterator:
                if self._stopping:
                    return
                self._queue.put((item, None))
            self._queue.put((self._END, None))
        except BaseException as e:  # handed to the consumer
            self._queue.put((None, e))
        finally:
            self._done.set()

    def stop(self, timeout: float = 5.0) -> None:
        """Ends the thread once the read it is in returns (the consumer
        stopped early). A daemon thread still inside a compiled call when
        the interpreter exits is ended from that call's clean-up, which the
        C++ runtime answers with an abort."""
        self._stopping = True
        while not self._done.wait(0.05) and timeout > 0:
            timeout -= 0.05
            try:
                self._queue.get_nowait()  # make room for a put that waits
            except queue.Empty:
                pass

    def get(self):
        """The next item, or None at the end; re-raises the producer's error."""
        item, error = self._queue.get()
        if error is not None:
            raise error
        return None if item is self._END else item


class Sink:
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

    def stop(self, timeout: float = 5.0) -> None:
        """Drops what is queued and waits until the item being written is
        done and the thread has ended (the run failed; see Ahead.stop)."""
        self._error = self._error or _Stopped()
        while not self._done.is_set() and timeout > 0:
            try:
                self._queue.put_nowait(None)
            except queue.Full:
                try:
                    self._queue.get_nowait()
                except queue.Empty:
                    pass
            self._done.wait(0.05)
            timeout -= 0.05


class _Stopped(Exception):
    """Marks a sink stopped before its end: nothing more is written."""


def main_thread() -> bool:
    return threading.current_thread() is threading.main_thread()
