// The batch queue operations of FileStorage: cleaning, limits, fair acquisition, updates.
// Every operation goes through with_queue, which takes queuelock_ and then the queue file's lock
// (see file_storage.hpp), and works on its own fresh copy of the file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <tuple>
#include <vector>

#include "libcommon/errors.hpp"
#include "libcommon/file_io.hpp"
#include "libcommon/json_text.hpp"
#include "libcommon/paths.hpp"
#include "libstorage/batch_record.hpp"
#include "libstorage/file_storage.hpp"
#include "libstorage/queue_document.hpp"
#include "libstorage/storage_internal.hpp"
#include "libstorage/storage_messages.hpp"

namespace korvel {

namespace json = boost::json;
namespace st = storage_text;
using storage_detail::fill;

namespace storage_detail {

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

const json::value* member(const json::value& v, std::string_view key) {
    const json::object* o = v.if_object();
    return o ? o->if_contains(key) : nullptr;
}

/// "session" → "ses" → `key`, or null when any step is missing.
const json::value* ses_field(const json::value& batch, std::string_view key) {
    const json::value* session = member(batch, "session");
    const json::value* ses = session ? member(*session, "ses") : nullptr;
    return ses ? member(*ses, key) : nullptr;
}

bool is_text(const json::value* v, std::string_view s) { return v && v->is_string() && v->get_string() == s; }

bool has_status(const json::value& batch, std::string_view s) { return is_text(member(batch, "status"), s); }

/// An identifier as a map key, so that 5 and "5" stay apart and two keys joined stay apart too:
/// a text as '"', its length, ':' and itself; anything else as its one-line JSON text.
std::string id_key(const json::value* v) {
    if (!v) return "null";
    if (const json::string* s = v->if_string()) {
        std::string k = "\"" + std::to_string(s->size()) + ":";
        k.append(s->data(), s->size());
        return k;
    }
    return to_json(*v);
}

/// An identifier as log lines show it: a text without quotes, anything else as JSON.
std::string id_text(const json::value* v) {
    if (!v) return "null";
    if (v->is_string()) return std::string(v->get_string());
    return to_json(*v);
}

std::string pair_key(const json::value& batch) {
    return id_key(ses_field(batch, "tenantid")) + '\n' + id_key(ses_field(batch, "userid"));
}

Limits limits_of(const ConfigData& cfg, std::string_view group, Limits defaults) {
    const json::object* all = cfg.batch_limits.map;
    const json::value* g = all ? all->if_contains(group) : nullptr;
    auto get = [&](std::string_view k, std::int64_t d) {
        const json::value* v = g ? member(*g, k) : nullptr;
        if (v && v->is_int64()) return v->get_int64();
        if (v && v->is_uint64()) return static_cast<std::int64_t>(v->get_uint64());
        return d;
    };
    return {get("user", defaults.user), get("tenant", defaults.tenant), get("server", defaults.server)};
}

void set_progress_default(json::object& batch) {
    const json::value* p = batch.if_contains("progress");
    if (!p || p->is_int64() || p->is_uint64())
        batch["progress"] = json::object{{"min", 0}, {"max", 100}, {"value", -1}};
}

}  // namespace storage_detail

using namespace storage_detail;

// --- the one way to the queue ------------------------------------------------------------

void FileStorage::with_queue_file(LockedFile::Mode mode, const std::function<void(LockedFile&)>& use) {
    std::lock_guard ql(queuelock_);
    LockedFile f = lock_file(queuepath_, mode);
    try {
        storage_io([&] {
            // Every writer replaces the file whole under this lock: the same file as the one
            // read or written last holds the same text.
            struct stat s {};
            if (::fstat(f.fd(), &s) != 0) throw_os_error(queuepath_, errno);
            if (buffered_ && *buffered_ == id_of(s)) return;
            forget_queue();
            f.read_all(read_buffer_);
            buffered_ = id_of(s);
        });
        use(f);
    } catch (...) {
        forget_queue();
        throw;
    }
}

void FileStorage::forget_queue(bool text) {
    kept_doc_.reset();
    kept_memory_.reset();
    doc_kept_ = false;
    doc_diverged_ = false;
    if (text) buffered_.reset();
}

bool FileStorage::with_queue(QueueAccess access, const QueueOperation& operation) {
    try {
        return with_queue_once(access, operation);
    } catch (const JsonParseError&) {
    }
    // Another node (or a hand) left a file that does not parse: met as at start-up, so that
    // every tenant's batch calls work again at once instead of failing until someone repairs it.
    reset_queue_file(/*running=*/true);
    return with_queue_once(access, operation);
}

bool FileStorage::with_queue_once(QueueAccess access, const QueueOperation& operation) {
    bool rewritten = false;
    const auto mode = access == QueueAccess::read ? LockedFile::Mode::read : LockedFile::Mode::read_write;
    with_queue_file(mode, [&](LockedFile& f) {
        const std::optional<int> indent = config_.get()->json_indent;
        if (access == QueueAccess::read) {
            std::optional<QueueDocument> doc = QueueDocument::parse(read_buffer_, queuepath_, indent);
            operation(doc);
            return;
        }
        if (!doc_kept_ || kept_indent_ != indent) {
            forget_queue(/*text=*/false);
            kept_memory_.emplace(arena_, read_buffer_.size());
            kept_doc_ = QueueDocument::read(read_buffer_, queuepath_, indent, kept_memory_->storage());
            kept_indent_ = indent;
            doc_kept_ = true;
        }
        std::optional<QueueDocument>& doc = kept_doc_;
        if (!operation(doc)) {
            // A change not written (a refused append's cleaning) must not outlive the operation.
            if (doc_diverged_) forget_queue(/*text=*/false);
            return;
        }
        write_buffer_.clear();
        doc->write(write_buffer_, spans_);
        struct stat written {};
        buffered_.reset();
        storage_io([&] { f.replace(write_buffer_, kQueueKeepMask, &written); });
        // The text just written is the file's now: the next operation neither reads nor scans it.
        read_buffer_.swap(write_buffer_);
        doc->rebase(read_buffer_, spans_);
        buffered_ = id_of(written);
        rewritten = true;
    });
    return rewritten;
}

bool FileStorage::start_queue(std::optional<QueueDocument>& doc, const json::object& batch) const {
    if (!doc) {
        doc = QueueDocument::with_batch(batch, config_.get()->json_indent);
    } else if (!doc->has_queue()) {
        doc->set_queue(batch);
    } else {
        return false;
    }
    return true;
}

// --- start-up reset ------------------------------------------------------------------------

namespace {

/// Keeps `text` in a new file beside `queuepath`, on disk before it returns; its name.
std::string keep_corrupt_copy(const std::string& queuepath, std::string_view text) {
    const std::string base = queuepath + std::string(st::kCorruptInfix) +
                             std::to_string(static_cast<long long>(std::time(nullptr)));
    for (int n = 0;; ++n) {
        std::string name = n == 0 ? base : base + "." + std::to_string(n);
        // It holds what the queue held, credentials included.
        UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kQueueMode));
        if (!fd) {
            if (errno == EEXIST) continue;
            throw_os_error(name, errno);
        }
        try {
            write_all(fd.get(), text, name);
            if (::fsync(fd.get()) != 0) throw_os_error(name, errno);
        } catch (...) {
            ::unlink(name.c_str());
            throw;
        }
        return name;
    }
}

}  // namespace

void FileStorage::reset_queue_file(bool running) {
    with_queue_file(LockedFile::Mode::read_write, [&](LockedFile& f) {
        if (!running)
            storage_io([&] {
                remove_leftover_temporaries(queuepath_);
                // A queue file left open to every user by an earlier version: its credentials stay
                // private from now on (a file of another owner keeps its bits until that owner's
                // next rewrite, which drops them too).
                struct stat s {};
                if (::fstat(f.fd(), &s) == 0 && (s.st_mode & ~kQueueKeepMask & 07777) != 0)
                    (void)::fchmod(f.fd(), s.st_mode & kQueueKeepMask);
            });
        const std::string& text = read_buffer_;
        if (!text.empty()) {
            try {
                QueueDocument::parse(text, queuepath_, std::nullopt);
                return;
            } catch (const JsonParseError&) {
            }
            // Keep what did not parse: it may hold batches that someone can still recover. The
            // copy is on disk before the queue is reset.
            std::string kept = storage_io([&] { return keep_corrupt_copy(queuepath_, text); });
            std::string line = fill(running ? st::kCorruptMet : st::kCorruptKept, {queuepath_, kept});
            // The server's logger is not installed yet while the storage is built: say it on the
            // console too, so that the report is not lost.
            if (!running) std::cerr << line << std::endl;
            log({line});
        } else if (running) {
            return;  // emptied meanwhile: an empty file is a queue without batches
        }
        forget_queue();
        rewrite_text(f, st::kEmptyQueue, kQueueKeepMask);
    });
}

// --- checks --------------------------------------------------------------------------------

std::optional<std::string> storage_detail::invalid_reason(const json::value& batch) {
    const json::value* uuid = member(batch, "uuid");
    if (!uuid) return std::string(st::kNoUuid);
    for (std::string_view key : {"status", "progress", "session", "end_time"}) {
        if (!member(batch, key)) return fill(st::kMissingKey, {key, id_text(uuid)});
    }
    for (std::string_view key : {"tenantid", "userid", "azieid"}) {
        const json::value* v = ses_field(batch, key);
        if (!v || v->is_null()) return fill(st::kMalformedSession, {id_text(uuid)});
    }
    return std::nullopt;
}

std::optional<double> storage_detail::aging_time(const json::value& batch) {
    const json::value* end = member(batch, "end_time");
    if (!end || end->is_null()) return std::nullopt;
    double t = 0;
    if (end->is_number()) {
        t = end->to_number<double>();
    } else if (end->is_string()) {
        // A text that spells a number counts as that number; any other text never ages.
        std::string s(end->get_string());
        char* stop = nullptr;
        t = std::strtod(s.c_str(), &stop);
        if (s.empty() || *stop != '\0') return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (t == 0) return std::nullopt;
    return t;
}

bool FileStorage::chk_is_valid(const json::value& batch) const {
    if (std::optional<std::string> why = invalid_reason(batch)) {
        log({*why});
        return false;
    }
    return true;
}

bool FileStorage::chk_trashold(const json::value& batch, double now) const {
    return chk_trashold(batch, now, config_.get()->batch_trashold);
}

bool FileStorage::chk_trashold(const json::value& batch, double now, std::int64_t trashold) const {
    if (trashold == 0) return true;
    std::optional<double> t = aging_time(batch);
    return !t || !(*t < now - static_cast<double>(trashold));
}

bool FileStorage::chk_trashold(const json::value& batch) const { return chk_trashold(batch, now_seconds()); }

bool FileStorage::chk_sched_limits(const json::array& queue, const json::object& batch) const {
    std::vector<const json::value*> batches;
    batches.reserve(queue.size());
    for (const auto& b : queue) batches.push_back(&b);
    return sched_limits_allow(batches, batch, [&](size_t i) { return to_json(queue[i]).size(); });
}

bool FileStorage::sched_limits_allow(const std::vector<const json::value*>& queue, const json::object& batch,
                                     const std::function<std::size_t(size_t)>& bytes_of) const {
    const Limits lim = limits_of(*config_.get(), "scheduled", kScheduledDefaults);
    const std::string tenant = id_key(ses_field(batch, "tenantid"));
    const std::string pair = pair_key(batch);
    const std::int64_t max_bytes = config_.get()->batch_sched_bytes;
    std::int64_t total = 0, of_tenant = 0, of_user = 0;
    std::uint64_t tenant_bytes = max_bytes > 0 ? to_json(batch).size() : 0;
    for (size_t i = 0; i < queue.size(); ++i) {
        const json::value* b = queue[i];
        if (!has_status(*b, st::kScheduled)) continue;
        ++total;
        if (id_key(ses_field(*b, "tenantid")) != tenant) continue;
        ++of_tenant;
        if (max_bytes > 0) tenant_bytes += bytes_of(i);
        if (pair_key(*b) == pair) ++of_user;
    }
    if (lim.server != 0 && total >= lim.server) {
        log({std::string(st::kTooManyScheduled)});
        return false;
    }
    if (lim.tenant != 0 && of_tenant >= lim.tenant) {
        log({fill(st::kTenantLimit, {std::to_string(lim.tenant), id_text(ses_field(batch, "tenantid"))})});
        return false;
    }
    if (max_bytes > 0 && tenant_bytes > static_cast<std::uint64_t>(max_bytes)) {
        log({fill(st::kTenantBytes, {std::to_string(max_bytes), id_text(ses_field(batch, "tenantid"))})});
        return false;
    }
    if (lim.user != 0 && of_user >= lim.user) {
        log({fill(st::kUserLimit, {std::to_string(lim.user), id_text(ses_field(batch, "userid")),
                                   id_text(ses_field(batch, "azieid"))})});
        return false;
    }
    return true;
}

bool FileStorage::clean(std::vector<QueueEntry>& queue, double now) const {
    const std::int64_t trashold = config_.get()->batch_trashold;
    std::vector<QueueEntry> kept;
    kept.reserve(queue.size());
    for (auto& b : queue) {
        if (chk_is_valid(b.view()) && chk_trashold(b.view(), now, trashold)) kept.push_back(std::move(b));
    }
    bool dropped = kept.size() != queue.size();
    queue = std::move(kept);
    return dropped;
}

// --- queue operations ----------------------------------------------------------------------

bool FileStorage::batch_queue_append(const json::object& batch) {
    bool appended = false;
    with_queue(QueueAccess::update, [&](std::optional<QueueDocument>& doc) {
        if (start_queue(doc, batch)) return appended = true;
        std::vector<QueueEntry>& queue = doc->queue();
        const bool cleaned = clean(queue, now_seconds());
        std::vector<const json::value*> views;
        views.reserve(queue.size());
        for (const auto& b : queue) views.push_back(&b.view());
        // Refused: nothing is written, not even the cleaning.
        if (!sched_limits_allow(views, batch, [&](size_t i) { return queue[i].text_size(); })) {
            doc_diverged_ = cleaned;
            return false;
        }
        queue.emplace_back(json::value(batch));
        return appended = true;
    });
    if (appended) ++queue_append_count_;
    return appended;
}

bool FileStorage::update_in(std::optional<QueueDocument>& doc, const json::object& batch) const {
    const json::value* uuid = batch.if_contains("uuid");
    if (start_queue(doc, batch)) return true;
    std::vector<QueueEntry>& queue = doc->queue();
    auto it = std::find_if(queue.begin(), queue.end(), [&](const QueueEntry& b) {
        const json::value* u = member(b.view(), "uuid");
        return u && *u == *uuid;
    });
    if (it == queue.end()) {
        json::value record(batch);
        drop_run_payload(record.get_object());
        queue.emplace_back(std::move(record));
        return true;
    }
    json::object& stored = it->record().get_object();
    bool changed = false;
    for (const auto& kv : batch) {
        json::value* old = stored.if_contains(kv.key());
        if (old && *old == kv.value()) continue;
        stored[kv.key()] = kv.value();
        changed = true;
    }
    // In the same rewrite as its end: the record keeps only what status and response need.
    changed |= drop_run_payload(stored);
    return changed;
}

void FileStorage::batch_queue_update(const json::object& batch) {
    if (!batch.if_contains("uuid")) throw KeyError("'uuid'");
    with_queue(QueueAccess::update, [&](std::optional<QueueDocument>& doc) { return update_in(doc, batch); });
    ++queue_pop_count_;
}

std::optional<json::object> FileStorage::batch_queue_update_acquire(const json::object& batch,
                                                                    const std::string& life_uuid) {
    if (!batch.if_contains("uuid")) throw KeyError("'uuid'");
    std::optional<json::object> chosen;
    with_queue(QueueAccess::update, [&](std::optional<QueueDocument>& doc) {
        bool changed = update_in(doc, batch);
        return acquire_from(doc->queue(), life_uuid, chosen) || changed;
    });
    queue_pop_count_ += 2;
    return chosen;
}

std::optional<json::object> FileStorage::batch_queue_acquire(const std::string& life_uuid) {
    std::optional<json::object> chosen;
    bool found_queue = false;
    with_queue(QueueAccess::update, [&](std::optional<QueueDocument>& doc) {
        if (!doc || !doc->has_queue()) return false;
        found_queue = true;
        return acquire_from(doc->queue(), life_uuid, chosen);
    });
    if (found_queue) ++queue_pop_count_;
    return chosen;
}

bool FileStorage::acquire_from(std::vector<QueueEntry>& queue, const std::string& life_uuid,
                               std::optional<json::object>& chosen) const {
    const ConfigPtr cfg = config_.get();
    const double now = now_seconds();
    bool changed = clean(queue, now);

    // Batches that will never end: those of an earlier life of this node, and those of a node
    // whose liveness mark (its status file's modification time) is older than node_dead_after.
    std::map<std::string, bool> dead;
    auto is_dead = [&](const json::value* node) {
        if (!node || !node->is_string()) return false;
        auto [it, fresh] = dead.try_emplace(std::string(node->get_string()), false);
        if (fresh) it->second = node_is_dead(node, now, cfg->node_dead_after);
        return it->second;
    };
    for (auto& b : queue) {
        if (!has_status(b.view(), st::kRunning)) continue;
        const json::value* node = member(b.view(), "node_uuid");
        const bool mine = is_text(node, cfg->node_uuid);
        if ((mine && !is_text(member(b.view(), "node_life"), life_uuid)) || (!mine && is_dead(node))) {
            json::object& o = b.record().get_object();
            o["status"] = st::kKilled;
            o["end_time"] = now;
            drop_run_payload(o);
            changed = true;
        }
    }

    std::int64_t running = 0;
    std::map<std::string, std::int64_t> by_tenant, by_pair;
    for (const auto& b : queue) {
        if (!has_status(b.view(), st::kRunning)) continue;
        ++running;
        ++by_tenant[id_key(ses_field(b.view(), "tenantid"))];
        ++by_pair[pair_key(b.view())];
    }

    const Limits lim = limits_of(*cfg, "running", kRunningDefaults);
    if (lim.server != 0 && running >= lim.server) {
        log({std::string(st::kTooManyRunning)});
        return changed;
    }
    struct Candidate {
        std::int64_t of_pair, of_tenant;
        size_t pos;
    };
    auto count = [](const std::map<std::string, std::int64_t>& m, const std::string& k) {
        auto it = m.find(k);
        return it == m.end() ? std::int64_t{0} : it->second;
    };
    std::vector<Candidate> order;
    for (size_t i = 0; i < queue.size(); ++i) {
        const json::value& b = queue[i].view();
        if (!has_status(b, st::kScheduled)) continue;
        order.push_back({count(by_pair, pair_key(b)), count(by_tenant, id_key(ses_field(b, "tenantid"))), i});
    }
    std::sort(order.begin(), order.end(), [](const Candidate& a, const Candidate& b) {
        return std::tie(a.of_pair, a.of_tenant, a.pos) < std::tie(b.of_pair, b.of_tenant, b.pos);
    });
    for (const auto& c : order) {
        if (lim.tenant != 0 && c.of_tenant >= lim.tenant) continue;
        if (lim.user != 0 && c.of_pair >= lim.user) continue;
        json::object& b = queue[c.pos].record().get_object();
        b["start_time"] = now;
        b["node_uuid"] = cfg->node_uuid;
        b["node_url"] = cfg->node_url;
        b["node_life"] = life_uuid;
        b["status"] = st::kRunning;
        chosen = b;
        return true;
    }
    return changed;
}

std::optional<json::object> FileStorage::batch_queue_cancel_scheduled(const json::value& tenantid,
                                                                      const json::value& userid,
                                                                      const std::string& uuid) {
    std::optional<json::object> cancelled;
    const std::string tenant = id_key(&tenantid), user = id_key(&userid);
    with_queue(QueueAccess::update, [&](std::optional<QueueDocument>& doc) {
        if (!doc || !doc->has_queue()) return false;
        for (auto& b : doc->queue()) {
            const json::value& v = b.view();
            if (!is_text(member(v, "uuid"), uuid) || !has_status(v, st::kScheduled)) continue;
            if (id_key(ses_field(v, "tenantid")) != tenant || id_key(ses_field(v, "userid")) != user)
                continue;
            json::object& o = b.record().get_object();
            o["status"] = st::kCancelled;
            // A cancelled batch ends like any other, so that it ages out of the queue in time.
            o["end_time"] = now_seconds();
            drop_run_payload(o);
            cancelled = o;
            return true;
        }
        return false;
    });
    return cancelled;
}

bool FileStorage::node_is_dead(const json::value* node, double now, double dead_after) const {
    if (!node || !node->is_string() || dead_after <= 0) return false;
    const std::string name(node->get_string());
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return false;
    struct stat s {};
    const std::string path =
        path_join(basepath_, std::string(st::kStatsPrefix) + name + std::string(st::kStatsSuffix));
    if (::stat(path.c_str(), &s) != 0) return false;
    const double mark = static_cast<double>(s.st_mtim.tv_sec) + static_cast<double>(s.st_mtim.tv_nsec) / 1e9;
    return mark < now - dead_after;
}

std::optional<json::object> FileStorage::batch_queue_cancel_orphaned(const json::value& tenantid,
                                                                     const json::value& userid,
                                                                     const std::string& uuid) {
    std::optional<json::object> cancelled;
    const std::string tenant = id_key(&tenantid), user = id_key(&userid);
    const ConfigPtr cfg = config_.get();
    with_queue(QueueAccess::update, [&](std::optional<QueueDocument>& doc) {
        if (!doc || !doc->has_queue()) return false;
        const double now = now_seconds();
        for (auto& b : doc->queue()) {
            const json::value& v = b.view();
            if (!is_text(member(v, "uuid"), uuid) || !has_status(v, st::kRunning)) continue;
            if (id_key(ses_field(v, "tenantid")) != tenant || id_key(ses_field(v, "userid")) != user)
                continue;
            const json::value* node = member(v, "node_uuid");
            if (is_text(node, cfg->node_uuid) || !node_is_dead(node, now, cfg->node_dead_after)) return false;
            json::object& o = b.record().get_object();
            o["status"] = st::kCancelled;
            o["end_time"] = now;
            drop_run_payload(o);
            cancelled = o;
            return true;
        }
        return false;
    });
    return cancelled;
}

json::array FileStorage::batch_queue_readall() {
    json::array out;
    with_queue(QueueAccess::read, [&](std::optional<QueueDocument>& doc) {
        if (!doc || !doc->has_queue()) return false;
        out.reserve(doc->queue().size());
        for (auto& b : doc->queue()) {
            json::value& v = out.emplace_back(std::move(b.record()));
            if (json::object* o = v.if_object()) set_progress_default(*o);
        }
        return false;
    });
    return out;
}

}  // namespace korvel
