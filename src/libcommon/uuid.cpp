#include "libcommon/uuid.hpp"

#include <uuid/uuid.h>

#include <string>

namespace korvel {

namespace {

std::string unparse(const uuid_t u) {
    char buf[37];
    uuid_unparse_lower(u, buf);
    return std::string(buf, 36);
}

}  // namespace

std::string uuid1() {
    uuid_t u;
    uuid_generate_time(u);
    return unparse(u);
}

std::string uuid4() {
    uuid_t u;
    uuid_generate_random(u);
    return unparse(u);
}

std::string uuid5_url(std::string_view name) {
    // RFC 4122 appendix C: the URL namespace.
    static const uuid_t kUrlNamespace = {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                         0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
    uuid_t u;
    uuid_generate_sha1(u, const_cast<unsigned char*>(kUrlNamespace), name.data(), name.size());
    return unparse(u);
}

}  // namespace korvel
