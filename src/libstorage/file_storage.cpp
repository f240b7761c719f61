/*
 * Implements the shared-folder storage. The constructor derives the folder, this node's status
 * file and the queue file from the shared_storage "path", creates what is missing, and repairs
 * what an interrupted writer left. Each raw read or write then locks one of those files for the
 * length of the call. get_shared_storage validates the "cls" setting before choosing the file or
 * PostgreSQL storage.
 */
#include "libstorage/file_storage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "libcommon/errors.hpp"
#include "libcommon/file_io.hpp"
#include "libcommon/json_text.hpp"
#include "libcommon/paths.hpp"
#include "libstorage/postgres_storage.hpp"
#include "libstorage/storage_internal.hpp"
#include "libstorage/storage_messages.hpp"

namespace korvel {

namespace json = boost::json;
namespace st = storage_text;

// --- BaseStorage -------------------------------------------------------------------------

void BaseStorage::log(const std::vector<std::string>& messages, const LogOpts& opts) const {
    // The logger is copied out under the mutex and called after the mutex is released, so a slow
    // logger never blocks set_logger, and a concurrent set_logger cannot destroy the callable in
    // use.
    std::shared_ptr<const Logger> l;
    {
        std::lock_guard lk(logger_mutex_);
        l = logger_;
    }
    if (l && *l) (*l)(messages, opts);
}

void BaseStorage::set_logger(Logger logger) {
    std::lock_guard lk(logger_mutex_);
    logger_ = std::make_shared<const Logger>(std::move(logger));
}

const std::string& BaseStorage::thispath() const {
    // The base storage has no status file; it returns a reference to a static empty string, valid
    // for the program's life.
    static const std::string none;
    return none;
}

// --- helpers shared with the queue operations ---------------------------------------------

namespace storage_detail {

// Substitutes args in order for each "%s" or "%d". A marker with no arg left, or any other "%"
// sequence, is copied literally, and surplus args are ignored: fill("a %s b %d", {"x"}) gives "a x
// b %d".
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args) {
    std::string out;
    out.reserve(pattern.size() + 64);
    auto arg = args.begin();
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '%' && i + 1 < pattern.size() && (pattern[i + 1] == 's' || pattern[i + 1] == 'd') &&
            arg != args.end()) {
            out += *arg++;
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

}  // namespace storage_detail

using storage_detail::fill;

namespace {

// Creates `path` empty with `mode` (less the umask) when missing, otherwise only sets its
// modification time to now.
void touch(const std::string& path, mode_t mode) {
    // A null times array sets both times to now; only a missing file falls through to creation.
    if (::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) == 0) return;
    if (errno != ENOENT) throw_os_error(path, errno);
    // O_CREAT without O_TRUNC: a file that appeared since the utimensat call keeps its content.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode));
    if (!fd) throw_os_error(path, errno);
}

bool exists(const std::string& path) {
    struct stat s {};
    return ::stat(path.c_str(), &s) == 0;
}

}  // namespace

// --- FileStorage: construction -------------------------------------------------------------

FileStorage::FileStorage(std::unique_ptr<KorvelConfig> config, StorageOptions options)
    : FileStorage(*config, options) {
    // The delegated constructor first binds config_ to the pointee; taking ownership afterwards
    // keeps that reference valid, since the pointee does not move.
    owned_config_ = std::move(config);
}

FileStorage::FileStorage(KorvelConfig& config, StorageOptions options) : config_(config), options_(options) {
    ConfigPtr cfg = config_.get();
    if (cfg->shared_storage) storage_ = *cfg->shared_storage.map;
    const json::value* path = storage_.if_contains("path");
    if (!path || !path->is_string()) throw ConfigError("Invalid shared_storage parameter");
    basepath_ = std::string(path->get_string());
    if (const json::value* md = storage_.if_contains("maxdelay"); md && md->is_number())
        maxdelay_ = md->to_number<double>();
    // The node's UUID names a file of the shared folder: it must stay a plain name inside it.
    const std::string& node = cfg->node_uuid;
    // Rejects empty names, dot entries and names with a slash, so the status path stays inside
    // basepath_; for example node "../x" is refused.
    if (node.empty() || node == "." || node == ".." || node.find('/') != std::string::npos)
        throw ConfigError("Invalid node_uuid '" + node + "' for the shared storage");
    thispath_ = path_join(basepath_, std::string(st::kStatsPrefix) + node + std::string(st::kStatsSuffix));
    starpath_ = path_join(basepath_, st::kStatsPattern);
    queuepath_ = path_join(basepath_, st::kQueueFile);

    storage_io([&] {
        // Only the last path level is made; an existing folder is accepted, and a missing parent
        // fails as an OS error.
        if (::mkdir(basepath_.c_str(), 0777) != 0 && errno != EEXIST) throw_os_error(basepath_, errno);
        // A status file holds no secret and every node reads every other node's: it gets the
        // bits the umask gives. The queue holds credentials.
        touch(thispath_, 0666);
        touch(queuepath_, kQueueMode);
    });
    {
        // The status file's lock is held while leftover temporaries are removed, so no locked
        // rewrite of that file runs meanwhile. It is released at the brace, before the queue reset
        // takes its own locks.
        LockedFile status = lock_file(thispath_, LockedFile::Mode::create);
        storage_io([&] { remove_leftover_temporaries(thispath_); });
    }
    reset_queue_file();
}

// --- locked files --------------------------------------------------------------------------

LockedFile FileStorage::lock_file(const std::string& path, LockedFile::Mode mode) const {
    return storage_io([&] { return LockedFile::open(path, mode, options_.lock_timeout); });
}

void FileStorage::rewrite(LockedFile& f, const json::value& doc) const {
    rewrite_text(f, to_json(doc, config_.get()->json_indent));
}

void FileStorage::rewrite_text(LockedFile& f, std::string_view text, mode_t keep_mask) const {
    storage_io([&] { f.replace(text, keep_mask); });
}

// --- raw files -----------------------------------------------------------------------------

json::object FileStorage::read_raw(const std::string& path) {
    if (!exists(path)) return {};
    std::string text;
    try {
        LockedFile f = LockedFile::open(path, LockedFile::Mode::read, options_.lock_timeout);
        text = f.read_all();
    } catch (const OSError& e) {
        // Gone between the look and the open: a node that just shut down.
        if (!exists(path)) return {};
        throw StorageIOError(e.what());
    }
    try {
        json::value v = parse_json(text);
        if (json::object* o = v.if_object()) return std::move(*o);
    } catch (const JsonParseError&) {
    }
    // Both unparsable text and valid JSON that is not an object are logged as a decode error and
    // yield an empty map.
    log({fill(st::kDecodeError, {path})});
    return {};
}

json::object FileStorage::read_shared() { return read_raw(queuepath_); }

json::object FileStorage::read_thisnode() { return read_raw(thispath_); }

json::object FileStorage::read_allnodes() {
    std::vector<std::string> names;
    storage_io([&] {
        DIR* d = ::opendir(basepath_.c_str());
        if (!d) throw_os_error(basepath_, errno);
        const std::string pattern(st::kStatsPattern);
        while (dirent* e = ::readdir(d)) {
            // FNM_PERIOD stops a wildcard from matching a leading dot, so names starting with a
            // dot only match a literal dot in the pattern.
            if (::fnmatch(pattern.c_str(), e->d_name, FNM_PERIOD) == 0) names.emplace_back(e->d_name);
        }
        ::closedir(d);
    });
    // Files are merged in name order, so when two status maps share a key, the one from the later
    // name wins every time.
    std::sort(names.begin(), names.end());
    json::object out;
    for (const auto& name : names) {
        for (auto& kv : read_raw(path_join(basepath_, name))) out[kv.key()] = std::move(kv.value());
    }
    return out;
}

void FileStorage::write_thisnode(const json::object& stats) {
    LockedFile f = lock_file(thispath_, LockedFile::Mode::create);
    rewrite(f, stats);
}

void FileStorage::mark_alive() {
    storage_io([&] {
        if (::utimensat(AT_FDCWD, thispath_.c_str(), nullptr, 0) != 0) throw_os_error(thispath_, errno);
    });
}

void FileStorage::remove_thisnode() {
    storage_io([&] {
        if (::unlink(thispath_.c_str()) != 0) throw_os_error(thispath_, errno);
    });
}

// --- factory -------------------------------------------------------------------------------

namespace {

void check_storage_setting(const KorvelConfig& config) {
    ConfigPtr cfg = config.get();
    const json::value& ss = cfg->at("shared_storage");
    if (!ss.is_object()) throw ConfigError(fill(st::kInvalidStorageType, {json_type_name(ss)}));
    const json::value* cls = ss.get_object().if_contains("cls");
    if (cls && cls->is_string() && (cls->get_string() == "files" || cls->get_string() == "postgres")) return;
    // The class named in the error is "unknown" when absent, the string itself, or the JSON text
    // of any other value; for example 3 gives '3'.
    std::string name = !cls ? "unknown" : cls->is_string() ? std::string(cls->get_string()) : to_json(*cls);
    throw ConfigError(fill(st::kUnimplementedStorage, {name}));
}

}  // namespace

namespace {

bool is_postgres(const KorvelConfig& config) {
    // This relies on check_storage_setting having run first, which guarantees an object setting
    // with a string "cls".
    const json::value* cls = config.get()->at("shared_storage").get_object().if_contains("cls");
    return cls->get_string() == "postgres";
}

}  // namespace

std::unique_ptr<BaseStorage> get_shared_storage(KorvelConfig& config, StorageOptions options) {
    check_storage_setting(config);
    if (is_postgres(config)) return std::make_unique<PostgresStorage>(config);
    return std::make_unique<FileStorage>(config, options);
}

std::unique_ptr<BaseStorage> get_shared_storage(StorageOptions options) {
    // The configuration is built by its default constructor and handed over by ownership, so the
    // returned storage keeps it alive.
    auto config = std::make_unique<KorvelConfig>();
    check_storage_setting(*config);
    if (is_postgres(*config)) return std::make_unique<PostgresStorage>(std::move(config));
    return std::make_unique<FileStorage>(std::move(config), options);
}

}  // namespace korvel
