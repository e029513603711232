#include <cstdio>

#include "io/text.h"

namespace tessiq::io {

void put_g4(std::string& out, double v) {
    char buf[32];
    const int n = std::snprintf(buf, sizeof buf, "%.4g", v);
    if (n > 0) out.append(buf, static_cast<size_t>(n));
}

}  // namespace tessiq::io
