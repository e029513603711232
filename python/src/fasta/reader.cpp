// FastxReader and the whole-file FASTA functions.
#include <memory>
#include <new>
#include <thread>

#include "fasta/reader.h"
#include "fasta/record.h"

namespace tessiqpy {

namespace {

// reader is null after close(). Each reading method checks the owning thread first, then takes the
// guard exclusively.
struct PyFastxReader : Guarded {
    std::unique_ptr<tessiq::Reader> reader;
    // The reader is bound to the thread that made it.
    std::thread::id owner = std::this_thread::get_id();

    // Throws the library's FatalError, not a Python error, when a thread other than the creator
    // calls. reader_iternext maps it to the module's FatalError class.
    void check_thread() const {
        if (std::this_thread::get_id() != owner)
            throw tessiq::FatalError(
                "tessiqpy::fasta::PyFastxReader is unsendable, but sent to another thread");
    }

    // The open reader; after close() reading raises as a closed Python file does.
    tessiq::Reader& open_reader() const {
        // Raises ValueError once close() has left reader null. close_reader is the only place that
        // resets it.
        if (!reader) raise(PyExc_ValueError, "I/O operation on closed FastxReader");
        return *reader;
    }
};

// The next Record, or an invalid object at the end of input.
nb::object next_or_end(PyFastxReader& self) {
    // The thread is checked before the exclusive hold is taken. The end of input returns an
    // invalid object, not None, so each caller can turn it into StopIteration or a bare null.
    self.check_thread();
    ExclusiveHold hold(self.guard);
    tessiq::RecordView rec;
    try {
        // read_next_view fills rec and returns false at the end of input. The record is converted
        // below while the hold is still kept.
        if (!self.open_reader().read_next_view(rec)) return nb::object();
    } catch (const tessiq::FastxError& e) {
        // An empty input is simply no records; anything else that fails must
        // not pass for the end of the file.
        if (e.variant() == tessiq::FastxError::Variant::UnknownFormat && e.input_empty())
            return nb::object();
        // Any other FastxError, including UnknownFormat on non-empty input, propagates to the
        // caller's exception handling.
        throw;
    }
    return record_to_python(rec);
}

// Used for explicit next() calls. The for loop goes through reader_iternext instead, which signals
// the end without raising.
nb::object next_record(PyFastxReader& self) {
    nb::object rec = next_or_end(self);
    if (!rec.is_valid()) throw nb::stop_iteration();
    return rec;
}

// The fatal-error class of the module, for the raw iteration slot below.
PyObject* fatal_error_type = nullptr;

// tp_iternext called directly by the interpreter's for loop: the per-record
// cost of a bound __next__ (attribute lookup, argument dispatch) is too high
// for short reads. Exceptions are converted here as the binding layer would.
PyObject* reader_iternext(PyObject* self) noexcept {
    // If __init__ failed or never ran, the instance holds no constructed PyFastxReader and must
    // not be dereferenced. tessiq::open throwing inside __init__ leaves it in this state.
    if (!nb::inst_ready(self)) {  // made by __new__ without __init__
        PyErr_SetString(PyExc_TypeError, "FastxReader instance is not initialized");
        return nullptr;
    }
    try {
        // Null without an exception set: the iteration simply ends.
        return next_or_end(*nb::inst_ptr<PyFastxReader>(self)).release().ptr();
    } catch (nb::python_error& e) {
        // A Python error raised inside, such as the ValueError from a closed reader, becomes the
        // current exception again.
        e.restore();
    } catch (const tessiq::FatalError& e) {
        PyErr_SetString(fatal_error_type, e.what());
    } catch (const tessiq::Error& e) {
        // Library errors of kind Io become OSError, and every other kind becomes ValueError.
        PyErr_SetString(e.kind() == tessiq::ErrorKind::Io ? PyExc_OSError : PyExc_ValueError,
                        e.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        // Any other standard exception becomes RuntimeError. The handlers are tried in order, so
        // the more specific ones above match first.
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    // Returning null with an exception set tells the interpreter the iteration failed.
    return nullptr;
}

// Unlike iteration, an empty input is not treated as the end here. Every FastxError, including
// UnknownFormat on empty input, becomes a ValueError carrying the library's message.
nb::tuple read_batch(PyFastxReader& self, nb::handle batch_size) {
    self.check_thread();
    const uint64_t limit = as_u64(batch_size, "batch_size");
    ExclusiveHold hold(self.guard);
    nb::list seqs;
    bool eof = false;
    try {
        // The callback appends each record as a (name, sequence) pair as it is read. The return
        // value says whether the input ended.
        eof = self.open_reader().read_batch(limit, [&](const tessiq::RecordView& rec) {
            seqs.append(pair_to_python(rec.name, rec.sequence));
        });
    } catch (const tessiq::FastxError& e) {
        raise(PyExc_ValueError, e.what());
    }
    return nb::make_tuple(seqs, nb::bool_(eof));
}

// Closes the file at once (standard input stays open); closing twice is fine.
void close_reader(PyFastxReader& self) {
    self.check_thread();
    ExclusiveHold hold(self.guard);
    // Resetting an already null pointer does nothing, so a second close is harmless. Afterwards
    // open_reader raises ValueError.
    self.reader.reset();
}

}  // namespace

void add_reader(Group& group) {
    // Static so the doc string outlives the class that keeps its c_str pointer.
    static const std::string doc = signature_doc(
        "FastxReader(path, *, strict=False)",
        "A reader for parsing FASTA/FASTQ files.\n\n"
        "Parses uncompressed or gzip-compressed FASTA/FASTQ files and acts as a\n"
        "Python iterator yielding sequence records. The format is taken from the\n"
        "first byte ('>' FASTA, '@' FASTQ); gzip data is recognised by its magic\n"
        "bytes, and every member of a multi-member gzip file is read. The path\n"
        "\"-\" reads standard input (not decompressed).\n\n"
        "Iteration raises OSError when reading or decompressing fails and\n"
        "ValueError when a non-empty input is neither FASTA nor FASTQ; an empty\n"
        "file yields no records. A FASTQ record cut short at the end of the file\n"
        "is dropped, and a FASTQ quality is not compared with its sequence,\n"
        "unless strict=True: then a record cut short, a third line that does\n"
        "not start with '+', a quality of another length than the sequence, or\n"
        "a line between records that is neither blank nor a '@' header (also a\n"
        "line starting with '@' among FASTA sequence lines) raises ValueError\n"
        "naming the file, the record's number (from 1) and its name, so that no\n"
        "read is lost or altered without a word. A reader may only be used by\n"
        "the thread that created it.\n\n"
        "Example:\n"
        "    >>> from tessiqpy import FastxReader\n"
        "    >>> for record in FastxReader(\"test.fa\"):  # doctest: +SKIP\n"
        "    ...     print(record.name, len(record.sequence))\n\n"
        "As a context manager it closes the file on leaving the block (`close`);\n"
        "reading a closed reader raises ValueError:\n\n"
        "    >>> with FastxReader(\"reads.fq.gz\") as reader:  # doctest: +SKIP\n"
        "    ...     names = [record.name for record in reader]");
    group.add("FastxReader", [](nb::module_& m) {
        // The extra reference is never dropped, so the pointer stays valid for reader_iternext for
        // the rest of the process.
        fatal_error_type = nb::getattr(m, "FatalError").inc_ref().ptr();  // held for the process
        nb::class_<PyFastxReader> cls(m, "FastxReader", doc.c_str());
        cls
            .def(
                "__init__",
                [](PyFastxReader* self, nb::handle path, nb::handle strict) {
                    // Reader paths need not be UTF-8, unlike the index paths.
                    const std::string p = as_path(path, "path", /*require_utf8=*/false);
                    const bool s = as_bool(strict, "strict");
                    // Opened before the object is constructed. If opening throws, self stays
                    // unconstructed and reader_iternext's readiness check refuses it.
                    auto reader = tessiq::open(p, s);
                    // __init__ receives raw storage, so the object is built in place here.
                    // Construction also records the calling thread as owner.
                    new (self) PyFastxReader();
                    self->reader = std::move(reader);
                },
                nb::arg("path"), nb::kw_only(), nb::arg("strict") = false,
                nb::sig("def __init__(self, path: str | os.PathLike[str], *, strict: bool = False) -> None"),
                "Open a FASTA/FASTQ file for reading.\n\n"
                "Args:\n"
                "    path (str | os.PathLike): the file; supports .gz compression.\n"
                "    strict (bool): refuse cut and malformed FASTQ records (ValueError)\n"
                "        instead of dropping them or passing them on.\n\n"
                "Raises:\n"
                "    IOError: if the file cannot be opened.")
            .def(
                "__iter__",
                [](nb::handle self) {
                    nb::cast<PyFastxReader&>(self).check_thread();
                    return nb::borrow(self);
                },
                nb::sig("def __iter__(self) -> FastxReader"))
            .def("__next__", &next_record, nb::sig("def __next__(self) -> Record"),
                 "Return the next sequence record.")
            .def("close", &close_reader, nb::sig("def close(self) -> None"),
                 "Close the file now (standard input stays open); reading afterwards\n"
                 "raises ValueError. Closing again does nothing.")
            .def(
                "__enter__",
                [](nb::handle self) {
                    nb::cast<PyFastxReader&>(self).check_thread();
                    return nb::borrow(self);
                },
                nb::sig("def __enter__(self) -> FastxReader"))
            .def(
                "__exit__",
                [](PyFastxReader& self, nb::args) { close_reader(self); },
                nb::sig("def __exit__(self, *exc: object) -> None"))
            .def("read_batch", &read_batch, nb::arg("batch_size"),
                 nb::sig("def read_batch(self, batch_size: int) -> "
                         "tuple[list[tuple[str, bytes]], bool]"),
                 "Read sequences until cumulative bases exceed batch_size.\n\n"
                 "Args:\n"
                 "    batch_size (int): the number of bases after which the batch\n"
                 "        ends; the record that exceeds it is the last one.\n\n"
                 "Returns:\n"
                 "    tuple[list[tuple[str, bytes]], bool]: (seqs, is_eof). Caller can\n"
                 "    call again for the next batch. is_eof is True only when the\n"
                 "    input ended.\n\n"
                 "Raises:\n"
                 "    ValueError: the input is not FASTA/FASTQ (also when empty), or\n"
                 "        reading it failed.");
        // Defining __next__ above made the interpreter route iteration
        // through a method lookup; point the slot at the direct version.
        auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
        // reader_iternext takes over the slot. PyType_Modified tells the interpreter the type
        // changed, so cached lookups are refreshed.
        type->tp_iternext = reader_iternext;
        PyType_Modified(type);
    });
}

void add_fasta_functions(Group& group) {
    group.add("read_fasta", [](nb::module_& m) {
        m.def(
            "read_fasta",
            [](nb::handle path) {
                // Reads and converts the whole file at once, with the interpreter lock held.
                const std::string p = as_path(path, "path", /*require_utf8=*/false);
                return pairs_to_python(tessiq::read_fasta(p));
            },
            nb::arg("path"),
            nb::sig("def read_fasta(path: str | os.PathLike[str]) -> list[tuple[str, bytes]]"),
            "Read all sequences from a FASTA file into memory.\n\n"
            "Names end at the first space or tab; sequences are upper-cased;\n"
            "records without a name are dropped. A gzip-compressed file is\n"
            "decompressed.\n\n"
            "Args:\n"
            "    path (str | os.PathLike): the FASTA file.\n\n"
            "Returns:\n"
            "    list[tuple[str, bytes]]: Returns a list of (name, sequence) pairs.\n\n"
            "Raises:\n"
            "    OSError: the file cannot be read.");
    });
    group.add("parse_fasta_bytes", [](nb::module_& m) {
        // The data is converted by as_bytes and parsed in full. The result list is built only
        // after parsing finishes.
        m.def(
            "parse_fasta_bytes",
            [](nb::handle data) { return pairs_to_python(tessiq::parse_fasta_bytes(as_bytes(data, "data"))); },
            nb::arg("data"),
            nb::sig("def parse_fasta_bytes(data: bytes) -> list[tuple[str, bytes]]"),
            "Parse FASTA held in memory (memory-mapped or ordinary buffers).\n\n"
            "Names end at the first space or tab; sequences are upper-cased;\n"
            "records without a name are dropped. Never fails on content.\n\n"
            "Args:\n"
            "    data (bytes): the FASTA text.\n\n"
            "Returns:\n"
            "    list[tuple[str, bytes]]: Returns a list of (name, sequence) pairs.\n\n"
            "Example:\n"
            "    >>> from tessiqpy import parse_fasta_bytes\n"
            "    >>> parse_fasta_bytes(b\">chr1 test\\nacgt\\n\")\n"
            "    [('chr1', b'ACGT')]");
    });
}

}  // namespace tessiqpy
