#include "io/text.h"

namespace tessiq::io {

void put_g4(std::string& out, double v) {
    // to_chars with a precision formats as printf's %.4g does, without
    // parsing a format string (a measurable cost on short reads).
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 4);
    out.append(buf, r.ptr);
}

}  // namespace tessiq::io
