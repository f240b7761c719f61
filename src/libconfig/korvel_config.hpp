#pragma once
// KorvelConfig: the node's configuration file, loaded, checked and normalised.
// Owns: the current snapshot (swapped whole by reload and update) and the writer mutex.
// Threads: any thread reads `get()`; reload runs on the change watcher or a request thread;
// write_config/update on request threads. Locks: write_mutex_ (writers only), never nested.

#include <atomic>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libcommon/log.hpp"
#include "libconfig/config_keys.hpp"

namespace korvel {

/// One loaded configuration: the normalised map and one typed setting per key of the table,
/// read by field (`cfg->batch_latency`), never by a key string. A null optional key reads as the
/// table's default. Read-only once published; neither copied nor moved, since map settings
/// point into `json`.
struct ConfigData {
    boost::json::object json;  ///< config_json: the whole normalised configuration

#define KWS_SETTING_FIELD(name, type, ...) type name{};
    KWS_CONFIG_KEYS(KWS_SETTING_FIELD)
#undef KWS_SETTING_FIELD

    std::optional<int> json_indent;  ///< 4 in debug mode, else none

    std::optional<std::string> ctree_conf;  ///< "CTREE_CONF" of the cobol worker's environ
    double ctree_mtime = 0;

    /// Per host, the texts the load read from the public and private key files.
    std::map<std::string, std::string> public_key_file_texts;
    std::map<std::string, std::string> private_key_file_texts;

    ConfigData() = default;
    ConfigData(const ConfigData&) = delete;
    ConfigData& operator=(const ConfigData&) = delete;

    /// The raw value of a key of the normalised map (null when absent), for keys outside the table.
    const boost::json::value& at(std::string_view key) const;
};

using ConfigPtr = std::shared_ptr<const ConfigData>;

/// The result of one load: the normalised map and the texts read from key files.
struct LoadedConfig {
    boost::json::object json;
    std::map<std::string, std::string> public_key_file_texts;
    std::map<std::string, std::string> private_key_file_texts;
};

/// Loads, checks and normalises a configuration file. Throws ConfigError with the message of
/// the first failing check, JsonParseError for a file that is not JSON, OSError for a file
/// that cannot be read.
LoadedConfig json_config_from_file(const std::string& path);
/// The same for the file's text as parsed.
LoadedConfig json_config_from_json(boost::json::value root);

/// The configuration file named by the command line ("-c"/"--config"), or none. Throws
/// ConfigError "Missing config file name" when the option is the last argument.
std::optional<std::string> config_path_from_args(const std::vector<std::string>& args);

class KorvelConfig {
  public:
    /// Builds from `path`, else from the command line `args`, else from etc/config.json of the
    /// install folder. Throws ConfigError "Missing config file '<path>'" and every load error.
    explicit KorvelConfig(std::optional<std::string> path = std::nullopt,
                          const std::vector<std::string>& args = {});

    /// The configuration in force; hold the pointer for as long as one coherent view is needed.
    ConfigPtr get() const { return current_.load(); }

    /// Loads the file again and puts it in force; on failure the previous one stays.
    void reload();
    /// Applies `edit` to a copy of config_json and puts the result in force (the settings are
    /// derived again from it). Serialised with other writers.
    void update(const std::function<void(boost::json::object&)>& edit);
    /// The raw file: parsed, nothing checked, defaulted or removed.
    boost::json::object source_config() const;
    /// Makes `map` the new content of the file (null top-level members and texts read from
    /// key files left out), replacing the file in one step.
    void write_config(const boost::json::object& map);
    /// Reads the raw file, applies `edit` and writes the result, as one step for every writer:
    /// two editors of the file can no longer lose each other's change. What the file holds
    /// besides the edit is written back as it was read: no default is added, nothing left out.
    void edit_file(const std::function<void(boost::json::object&)>& edit);
    /// As `edit_file`, and the result is loaded (checked as a reload checks it) before it is
    /// written and put in force after: when `edit` or the load fails, neither the file nor the
    /// configuration in force changes. An edit that an operator made to the file since the last
    /// load is kept, and in force too.
    void edit_file_in_force(const std::function<void(boost::json::object&)>& edit);

    /// Passes everything to the installed logger, if any.
    void log(const std::vector<std::string>& messages, const LogOpts& opts = {}) const;
    void set_logger(Logger logger);

    const std::string& install_path() const { return install_path_; }
    const std::string& config_file() const { return config_file_; }
    double conf_mtime() const { return conf_mtime_.load(); }
    void set_conf_mtime(double t) { conf_mtime_ = t; }
    std::int64_t version() const { return VERSION; }

  private:
    std::string install_path_;
    std::string config_file_;
    std::atomic<double> conf_mtime_{0};
    std::atomic<ConfigPtr> current_;
    std::shared_ptr<const Logger> logger_;
    mutable std::mutex logger_mutex_;
    std::mutex write_mutex_;

    void write_config_locked(const boost::json::object& map);
    void write_file_locked(const boost::json::object& raw);
    void update_locked(const std::function<void(boost::json::object&)>& edit);
};

/// Derives the typed settings of a loaded map.
std::shared_ptr<ConfigData> make_config_data(LoadedConfig loaded);

}  // namespace korvel
