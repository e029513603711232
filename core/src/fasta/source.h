// What every byte source of the sequence readers shares: the source
// interface and the readers' error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "util/error.h"

namespace tessiq {

// The reader's error. I/O failures (also corrupt compressed data) carry
// ErrorKind::Io and a message starting "IO error: "; input whose first byte
// is neither '>' nor '@', and a record that strict reading refuses, carry
// ErrorKind::InvalidInput.
class TESSIQ_API FastxError : public Error {
public:
    enum class Variant { Io, UnknownFormat, Malformed };

    static FastxError io(const std::string& text) {
        return FastxError(Variant::Io, "IO error: " + text, text, false);
    }
    static FastxError open_failed(const std::string& path, const std::string& text) {
        return FastxError(Variant::Io, "Failed to open FASTA/FASTQ '" + path + "': " + text, text,
                          false);
    }
    static FastxError unknown_format(bool input_empty) {
        const char* text = "Unknown file format or empty file";
        return FastxError(Variant::UnknownFormat, text, text, input_empty);
    }
    static FastxError malformed(const std::string& text) {
        return FastxError(Variant::Malformed, text, text, false);
    }

    Variant variant() const noexcept { return variant_; }
    // True when the unknown format is simply an input without any byte.
    bool input_empty() const noexcept { return input_empty_; }
    // The cause without the message's prefix (the system text for I/O).
    const std::string& detail() const noexcept { return detail_; }

private:
    FastxError(Variant v, const std::string& message, std::string detail, bool input_empty)
        : Error(v == Variant::Io ? ErrorKind::Io : ErrorKind::InvalidInput, message),
          variant_(v),
          detail_(std::move(detail)),
          input_empty_(input_empty) {}
    Variant variant_;
    std::string detail_;
    bool input_empty_;
};

// A source of raw bytes. read() returns 0 only at the end of input and throws
// FastxError (Io) on failure; a failed source keeps failing.
class TESSIQ_API ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual size_t read(uint8_t* dst, size_t cap) = 0;
};

}  // namespace tessiq
