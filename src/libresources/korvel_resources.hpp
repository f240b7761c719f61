#pragma once
// KorvelResources: the resource database of every tenant and the resolution of a
// (tenant, environment, start) triple into a resource environment.
// Owns: the database `resources` (an immutable snapshot swapped whole), `mtimes`, the result
// cache `rescache`, and mutex_. Threads: request threads and the event-loop thread resolve;
// the change watcher reloads and resolves single resources; admin request threads add and
// remove tenant files; the cache sweeper sweeps `rescache`. Locks: mutex_, held for map
// operations only (never while a file is read, written or a resource resolved); inside it,
// rescache's own mutex (mutex_ first, then the cache's; the sweeper takes only the cache's).

#include <atomic>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "libcommon/log.hpp"
#include "libcommon/timed_cache.hpp"
#include "libconfig/korvel_config.hpp"

namespace korvel {

/// A resolved resource environment; shared and read-only once handed out.
using ResourceEnv = std::shared_ptr<const boost::json::object>;
/// (tenant key, environment, start) exactly as passed to `get_resources`.
using ResourceKey = std::tuple<std::string, std::string, std::string>;
/// The whole database: "tid:<tenant key>" to tenant map.
using ResourceDb = std::shared_ptr<const boost::json::object>;

class KorvelResources;

/// The base resources of every environment of one tenant, each resolved only when the caller
/// takes it (so "file" resources are written then, and a failure surfaces at that resource).
class AmbientiSequence {
  public:
    /// The next resolved contribution, or none at the end. Throws what `handle_resource` throws.
    std::optional<boost::json::object> next();

    class iterator {
      public:
        using value_type = boost::json::object;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        const boost::json::object& operator*() const { return *current_; }
        const boost::json::object* operator->() const { return &*current_; }
        iterator& operator++() {
            advance();
            return *this;
        }
        void operator++(int) { advance(); }
        bool operator==(const iterator& o) const { return seq_ == o.seq_; }

      private:
        friend class AmbientiSequence;
        explicit iterator(AmbientiSequence* seq) : seq_(seq) { advance(); }
        void advance() {
            current_ = seq_->next();
            if (!current_) seq_ = nullptr;
        }
        AmbientiSequence* seq_ = nullptr;
        std::optional<boost::json::object> current_;
    };
    /// Single pass: begin() starts taking items.
    iterator begin() { return iterator(this); }
    iterator end() { return iterator(); }

  private:
    friend class KorvelResources;
    struct Item {
        std::string urn;
        const boost::json::value* resource;  // into db_; null when `error` is set
        std::string error;                   // an environment that is not a map
    };
    AmbientiSequence(const KorvelResources* owner, ResourceDb db, std::vector<Item> items)
        : owner_(owner), db_(std::move(db)), items_(std::move(items)) {}

    const KorvelResources* owner_;
    ResourceDb db_;  // keeps the resources of `items_` alive
    std::vector<Item> items_;
    std::size_t next_ = 0;
};

class KorvelResources {
  public:
    /// Loads every file of `resources_db` (`reload_all`); a missing file is skipped, a file that
    /// cannot be read or parsed fails the construction. `config` must outlive this object.
    explicit KorvelResources(KorvelConfig& config);
    KorvelResources(const KorvelResources&) = delete;
    KorvelResources& operator=(const KorvelResources&) = delete;

    /// Installs the log callback; what was logged before is dropped.
    void set_logger(Logger logger);
    /// Passes everything to the installed logger, if any.
    void log(const std::vector<std::string>& messages, const LogOpts& opts = {}) const;

    /// `reload_one` for every host key of `resources_db`, in map order; stops at the first failure.
    void reload_all();
    /// Loads the file registered under `rhost`. A missing file changes nothing. A file that cannot
    /// be read, is not JSON or is not a map of tenant maps fails (OSError, JsonParseError,
    /// ResourceError) and changes nothing. Success records the file's time and empties `rescache`.
    /// Throws KeyError when `rhost` is not registered.
    void reload_one(const std::string& rhost);

    /// The contribution of one resource. Throws ResourceError for the class rules, KeyError naming
    /// a required member that is missing, OSError when a "file" resource cannot be written.
    boost::json::object handle_resource(std::string_view urn, const boost::json::value& resource) const;

    /// The resource environment of (tenant key, environment, start; "*" for the base alone), from
    /// `rescache` while fresh. Throws InvalidResourceKey when the tenant, environment or start is
    /// not found, and what `handle_resource` throws; nothing is cached on failure.
    ResourceEnv get_resources(const std::string& tenant, const std::string& ambiente,
                              const std::string& start, double now = now_seconds());

    /// One contribution per base resource ("start:*") of every environment of the tenant, in
    /// stored environment order and ascending URN order; empty for an unknown tenant. Not cached.
    AmbientiSequence get_resources_all_ambienti(const std::string& tenant) const;
    /// The same over a tenant map that is not in the database (yet); nothing is stored.
    AmbientiSequence ambienti_of(boost::json::object tenant_map) const;

    /// The tenant map that `add_resource_db` would store from the file at `path` under a host key
    /// other than `node_url` (the file's last entry), read and checked as `add_resource_db`
    /// does; none when the file holds no entry. Throws what `add_resource_db` throws for the file.
    static std::optional<boost::json::object> read_tenant_file(const std::string& path);

    /// Registers `path` under `rhost` in the configuration file, reloads the configuration and
    /// loads the file. The file is read and checked first: when it fails, nothing changes.
    /// Throws ConfigError when the file's "resources_db" is not a map, and every load error.
    void add_resource_db(const std::string& rhost, const std::string& path);
    /// Unregisters `rhost` in the configuration file and drops its tenant. Cached environments
    /// of the tenant are served until they expire. Reloads the configuration only when
    /// `config_autoreload` is 0 (otherwise the change watcher does).
    void remove_resource_db(const std::string& rhost);

    /// The database as it stands (read-only snapshot).
    ResourceDb resources() const;
    /// The modification time recorded at the last load of `path`; 0 when none.
    double mtime(const std::string& path) const;
    /// The result cache, for the sweeper and for inspection.
    TimedCache<ResourceKey, ResourceEnv>& rescache() { return rescache_; }
    /// The lifetime of cached environments: `res_timeout`, 300 when unset.
    static double lifetime(const ConfigData& cfg);

  private:
    struct LoadedFile {
        double mtime;
        boost::json::object data;
    };
    static LoadedFile read_db_file(const std::string& path);
    AmbientiSequence ambienti(ResourceDb holder, const boost::json::object* tenant_map) const;
    void apply_db_file(const std::string& rhost, const std::string& path, LoadedFile file);

    KorvelConfig& config_;
    std::atomic<std::shared_ptr<const Logger>> logger_;

    mutable std::mutex mutex_;
    ResourceDb resources_;                  // guarded by mutex_
    std::map<std::string, double> mtimes_;  // guarded by mutex_
    std::uint64_t generation_ = 0;          // guarded by mutex_; bumped by every load
    TimedCache<ResourceKey, ResourceEnv> rescache_;
};

}  // namespace korvel
