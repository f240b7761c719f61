#include "libkorvel/response_headers.hpp"

namespace korvel {

HeaderList build_response_header(const std::string& content_type, const std::string& encoding) {
    bool with_charset = content_type.ends_with("/json") || content_type.starts_with("text/");
    return {
        {"Content-Type", with_charset ? content_type + "; charset=" + encoding : content_type},
        {"Cache-Control", "no-store, must-revalidate"},
        {"Access-Control-Allow-Origin", "*"},
        {"Access-Control-Allow-Headers", "Origin, Authorization, X-Requested-With, Content-Type, Accept"},
        {"Expires", "0"},
        {"Connection", "keep-alive"},
        {"Transfer-Encoding", "chunked"},
    };
}

std::shared_ptr<const HeaderList> ResponseHeaderCache::get_response_header(const std::string& content_type,
                                                                           const std::string& encoding) {
    std::lock_guard lk(mutex_);
    auto& slot = cache_[{content_type, encoding}];
    if (!slot) slot = std::make_shared<const HeaderList>(build_response_header(content_type, encoding));
    return slot;
}

size_t ResponseHeaderCache::size() const {
    std::lock_guard lk(mutex_);
    return cache_.size();
}

}  // namespace korvel
