#pragma once
// Response header lists, built once per (content type, encoding) for the life of the process.
// Owns: the cache. Threads: request threads and the event loop. Locks: mutex_ for lookups and
// inserts only.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace korvel {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class ResponseHeaderCache {
  public:
    /// The header list for the pair; lists are never freed, so the pointer stays valid.
    std::shared_ptr<const HeaderList> get_response_header(const std::string& content_type,
                                                          const std::string& encoding);
    size_t size() const;

  private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::shared_ptr<const HeaderList>> cache_;
};

/// The seven headers for the pair, in their order.
HeaderList build_response_header(const std::string& content_type, const std::string& encoding);

}  // namespace korvel
