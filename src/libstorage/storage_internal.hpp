#pragma once
// Helpers shared by the sources of libstorage; not part of its interface.

#include <sys/types.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "libcommon/errors.hpp"
#include "libconfig/korvel_config.hpp"

namespace korvel {

/// The queue file holds every queued batch's credentials: it is created private, and a rewrite
/// keeps the bits that its owner or an administrator gave it (a group shared by the nodes)
/// except those of other users.
inline constexpr mode_t kQueueMode = 0600;
inline constexpr mode_t kQueueKeepMask = 0770;

namespace storage_detail {

/// `pattern` with each "%s"/"%d" replaced by the next of `args`.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args);

double now_seconds();
const boost::json::value* member(const boost::json::value& v, std::string_view key);
/// "session" → "ses" → `key`, or null when any step is missing.
const boost::json::value* ses_field(const boost::json::value& batch, std::string_view key);
bool is_text(const boost::json::value* v, std::string_view s);
bool has_status(const boost::json::value& batch, std::string_view s);
/// An identifier as a map key, so that 5 and "5" stay apart and two keys joined stay apart too:
/// a text as '"', its length, ':' and itself; anything else as its one-line JSON text.
std::string id_key(const boost::json::value* v);
/// An identifier as log lines show it: a text without quotes, anything else as JSON.
std::string id_text(const boost::json::value* v);
/// The tenant's and the user's keys joined.
std::string pair_key(const boost::json::value& batch);

struct Limits {
    std::int64_t user, tenant, server;
};
/// The `batch_limits` group `group`, each missing key from `defaults`.
Limits limits_of(const ConfigData& cfg, std::string_view group, Limits defaults);
inline constexpr Limits kScheduledDefaults{16, 64, 0};
inline constexpr Limits kRunningDefaults{6, 12, 36};
/// "progress" as readers want it: a map, the default one for a missing or integer one.
void set_progress_default(boost::json::object& batch);
/// Why a batch is not valid (the log line), none when it is: it needs "uuid", "status",
/// "progress", "session", "end_time" and a session "ses" with non-null "tenantid", "userid"
/// and "azieid".
std::optional<std::string> invalid_reason(const boost::json::value& batch);
/// The time from which a batch ages ("end_time" as a number, or a text that spells one); none
/// when it never ages (missing, null, zero, another text or type).
std::optional<double> aging_time(const boost::json::value& batch);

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
