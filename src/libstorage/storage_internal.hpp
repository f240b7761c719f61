#pragma once
// Helpers shared by the sources of libstorage; not part of its interface.

#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "libcommon/errors.hpp"

namespace korvel {

/// The queue file holds every queued batch's credentials: it is created private, and a rewrite
/// keeps the bits that its owner or an administrator gave it (a group shared by the nodes)
/// except those of other users.
inline constexpr mode_t kQueueMode = 0600;
inline constexpr mode_t kQueueKeepMask = 0770;

namespace storage_detail {

/// `pattern` with each "%s"/"%d" replaced by the next of `args`.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args);

}  // namespace storage_detail

/// Runs `f`, turning a failure of the file system (OSError) into StorageIOError, the kind that
/// callers of the storage tell apart from a lock not had in time.
template <class F>
auto storage_io(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const OSError& e) {
        throw StorageIOError(e.what());
    }
}

}  // namespace korvel
