// A query as readers hand it on and writers format it.
#pragma once

#include <string_view>

namespace tessiq::io {

// One query as the formats see it: the bases as read (forward strand) and
// the qualities, empty when there are none; `tags`, SAM tags the read came
// with (from an unaligned BAM) that its records carry on, tab-separated.
struct Query {
    std::string_view name;
    std::string_view seq;
    std::string_view qual;
    std::string_view tags = {};
};

}  // namespace tessiq::io
