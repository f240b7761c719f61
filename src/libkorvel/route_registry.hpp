#pragma once
// The route registry: an ordered list of (segment list, handler).
// Owns: the entries. Threads: the main thread appends before the server listens; request
// threads read without a lock; shutdown (event-loop thread) swaps each handler atomically.
// Locks: none — the shape is fixed before any reader exists.

#include <atomic>
#include <boost/json/object.hpp>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "libkorvel/handler.hpp"

namespace korvel {

class RouteRegistry {
  public:
    struct Entry {
        std::vector<std::string> segments;
        std::atomic<Handler> handler;
        std::atomic<const char*> name;
    };

    /// Appends `path` (cut at its first "/*") with its handler; returns the registered path.
    std::string register_path(std::string_view path, Handler handler, const char* name);
    /// The first entry whose segments prefix the selector, or null.
    const Entry* match(const Selector& selector) const;
    /// Replaces every handler by do_503; the entries and their order stay.
    void replace_all_with_503();
    /// "/" + segments joined by "/" to the handler's name, in registry order.
    boost::json::object serialize() const;
    size_t size() const { return entries_.size(); }

  private:
    std::deque<Entry> entries_;  // a deque keeps entries in place as it grows
};

}  // namespace korvel
