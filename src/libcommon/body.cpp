#include "libcommon/body.hpp"

#include <cstdio>

#include "libcommon/errors.hpp"

namespace korvel {

std::string bytes_warning(Body&& body, std::string_view caller) {
    if (auto* b = std::get_if<Bytes>(&body)) return std::move(b->data);
    if (auto* t = std::get_if<Text>(&body)) {
        std::printf("Warning in %.*s: return %s\n", static_cast<int>(caller.size()), caller.data(), "text");
        std::fflush(stdout);
        return std::move(t->data);
    }
    std::printf("Error in %.*s: return %s\n", static_cast<int>(caller.size()), caller.data(), "null");
    std::fflush(stdout);
    throw TypeError("BAD_DATA_TYPE('" + std::string(caller) + "','null')");
}

}  // namespace korvel
