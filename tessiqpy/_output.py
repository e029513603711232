"""Where the command's output goes: the rules for an output path (-o).

A regular file, or a path where nothing is yet, is written under a temporary
name in its folder and renamed over it when the output is complete, so that
a failed or interrupted run leaves no partial file (and an older file of that
name as it was). A symbolic link is followed: its target is replaced, in the
target's folder, and the link stays a link. A device or a FIFO is written
straight into, as a shell redirection would: a rename would replace it with
a regular file. A directory, a missing folder or a folder that cannot be
written is refused before any work starts, with the path as the user gave it.
"""

from __future__ import annotations

import errno
import os
import stat
import sys


class OutputError(Exception):
    """An output path that cannot be written, as one line."""


def _message(path: str | None, e: OSError) -> str:
    where = "standard output" if path is None else f"'{path}'"
    return f"cannot write {where}: {e.strerror or e}"


def resolve(path: str) -> tuple[str, os.stat_result | None]:
    """The file that writing `path` reaches (a symbolic link's target, also a
    missing one) and its status (None when nothing is there yet). Raises
    OutputError for a directory or a missing folder."""
    target = os.path.realpath(path)
    try:
        st = os.stat(target)
    except FileNotFoundError:
        st = None
    except OSError as e:
        raise OutputError(_message(path, e)) from None
    if st is not None and stat.S_ISDIR(st.st_mode):
        raise OutputError(f"cannot write '{path}': Is a directory")
    if st is None and not os.path.isdir(os.path.dirname(target)):
        raise OutputError(f"cannot write '{path}': No such directory")
    return target, st


def in_place(st: os.stat_result | None) -> bool:
    """Whether a file of this status is written straight into (a device, a
    FIFO, a socket: anything but a regular file or nothing)."""
    return st is not None and not stat.S_ISREG(st.st_mode)


def temporary_beside(target: str, path: str, st: os.stat_result | None) -> tuple[str, int]:
    """A new temporary file in `target`'s folder, open for writing, with the
    permissions of the file it will replace; raises OutputError (naming
    `path`) when the folder cannot be written."""
    directory, name = os.path.split(target)
    tmp = os.path.join(directory, f".{name}.{os.getpid()}.tmp")
    try:
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o666)
    except OSError as e:
        raise OutputError(_message(path, e)) from None
    if st is not None:
        try:
            os.fchmod(fd, stat.S_IMODE(st.st_mode))
        except OSError:
            pass
    return tmp, fd


class Output:
    """The output of one run: `path` as the user gave it (None: standard
    output). The temporary file is made at once, so that a folder that
    cannot be written fails before any mapping; `commit` renames it over
    the target, `discard` removes it. Write errors (a full disk, /dev/full)
    raise OutputError naming the path."""

    def __init__(self, path: str | None) -> None:
        self.path = path
        self.tmp = None
        self.target = None
        self._fd = None
        self.file = None
        if path is None:
            self.file = sys.stdout.buffer
            return
        self.target, st = resolve(path)
        if in_place(st):
            return  # opened when written: a FIFO's open waits for its reader
        self.tmp, self._fd = temporary_beside(self.target, path, st)

    def writer_path(self) -> str:
        """The path a writer that opens its own file (BAM, the index) writes:
        the temporary file, or the device or FIFO itself."""
        self._close_fd()
        return self.tmp if self.tmp is not None else self.target

    def open_binary(self):
        """The binary file to write (standard output without a path)."""
        if self.file is None:
            try:
                if self._fd is not None:
                    self.file = os.fdopen(self._fd, "wb")
                    self._fd = None
                else:
                    self.file = open(self.target, "wb")
            except OSError as e:
                raise OutputError(_message(self.path, e)) from None
        return self.file

    def write(self, data) -> None:
        try:
            self.file.write(data)
        except OSError as e:
            raise self._failed(e) from None

    def _failed(self, e: OSError) -> BaseException:
        if isinstance(e, BrokenPipeError) or e.errno == errno.EPIPE:
            return e  # the reader went away (`| head`): the caller stops quietly
        if self.path is None:
            silence_stdout()
        return OutputError(_message(self.path, e))

    def commit(self) -> None:
        """Flushes everything and, for a temporary file, renames it over the
        target."""
        try:
            if self.path is None:
                self.file.flush()
                return
            if self.file is not None and not self.file.closed:
                self.file.close()
        except OSError as e:
            raise self._failed(e) from None
        if self.tmp is not None:
            try:
                os.replace(self.tmp, self.target)
            except OSError as e:
                raise OutputError(_message(self.path, e)) from None
            self.tmp = None

    def discard(self) -> None:
        """Closes the file and removes the temporary file, if any."""
        self._close_fd()
        if self.path is not None and self.file is not None and not self.file.closed:
            try:
                self.file.close()
            except OSError:
                pass
        if self.tmp is not None:
            try:
                os.unlink(self.tmp)
            except FileNotFoundError:
                pass
            self.tmp = None

    def _close_fd(self) -> None:
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None


def silence_stdout() -> None:
    # What standard output still buffers would fail again when the
    # interpreter exits, with a traceback-like report after our one line.
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
    except OSError:
        pass
