// The batch queue and the node status records in PostgreSQL (libpq). A batch is a row: its
// record as the writer's JSON text (so that its keys keep their order), and beside it the
// members that the queue logic reads, indexed, so that limits and the fair choice are counts
// over the rows in question instead of a pass over the whole queue.

#include "libstorage/postgres_storage.hpp"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>

#include "libcommon/errors.hpp"
#include "libcommon/file_io.hpp"
#include "libcommon/json_text.hpp"
#include "libstorage/batch_record.hpp"
#include "libstorage/storage_internal.hpp"
#include "libstorage/storage_messages.hpp"

namespace korvel {

namespace json = boost::json;
namespace st = storage_text;
using namespace storage_detail;

namespace {

// Transaction-scoped advisory locks: one for the schedule limits of appends, one for the
// running limits and the choice of acquisitions, one for making the tables.
constexpr std::int64_t kAppendLock = 0x6b77730001;
constexpr std::int64_t kAcquireLock = 0x6b77730002;
constexpr std::int64_t kSchemaLock = 0x6b77730003;
constexpr const char* kChannel = "kws_batch_append";

const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS kws_schema (version integer NOT NULL)",
    // seq: the queue's order; tenant_key/user_key: the identifiers as the limits tell them
    // apart; aging: the time from which an ended batch ages (null: never); bytes: the record's
    // length, for the tenant's scheduled bytes.
    "CREATE TABLE IF NOT EXISTS kws_batches ("
    " seq bigserial PRIMARY KEY, uuid text NOT NULL UNIQUE, status text, tenant_key text NOT NULL,"
    " user_key text NOT NULL, node_uuid text, node_life text, aging double precision,"
    " bytes bigint NOT NULL, record text NOT NULL)",
    // The counts of a tenant's and a user's batches in a state, and the oldest of each user.
    "CREATE INDEX IF NOT EXISTS kws_batches_pairs ON kws_batches (status, tenant_key, user_key, seq)",
    "CREATE INDEX IF NOT EXISTS kws_batches_waiting ON kws_batches (seq) WHERE status = 'scheduled'",
    "CREATE INDEX IF NOT EXISTS kws_batches_aging ON kws_batches (aging) WHERE aging IS NOT NULL",
    "CREATE INDEX IF NOT EXISTS kws_batches_node ON kws_batches (node_uuid) WHERE status = 'running'",
    // alive: the database's clock at the node's last mark, so that nodes' clocks do not matter.
    "CREATE TABLE IF NOT EXISTS kws_nodes (node_uuid text PRIMARY KEY, record text NOT NULL,"
    " alive double precision NOT NULL)",
};

std::string text_or_empty(const json::value* v) {
    return v && v->is_string() ? std::string(v->get_string()) : "";
}

}  // namespace

// --- connections ---------------------------------------------------------------------------

/// One libpq connection; every failure is a StorageIOError naming the statement's purpose.
class PostgresStorage::Connection {
  public:
    explicit Connection(const std::string& dsn) : conn_(PQconnectdb(dsn.c_str())) {
        if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
            std::string why = conn_ ? PQerrorMessage(conn_) : "out of memory";
            if (conn_) PQfinish(conn_);
            conn_ = nullptr;
            throw StorageIOError("PostgreSQL connection failed: " + trim(why));
        }
        // The queue's NOTICEs (an index that exists already) are no news for the log.
        PQsetNoticeProcessor(
            conn_, [](void*, const char*) {}, nullptr);
    }
    ~Connection() {
        if (conn_) PQfinish(conn_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool ok() const { return conn_ && PQstatus(conn_) == CONNECTION_OK; }
    pg_conn* raw() { return conn_; }

    /// The result of one statement with text parameters (null for SQL NULL).
    class Result {
      public:
        explicit Result(PGresult* r) : r_(r) {}
        ~Result() {
            if (r_) PQclear(r_);
        }
        Result(Result&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
        Result(const Result&) = delete;
        int rows() const { return PQntuples(r_); }
        bool null(int row, int col) const { return PQgetisnull(r_, row, col) != 0; }
        std::string_view text(int row, int col) const {
            return {PQgetvalue(r_, row, col), static_cast<size_t>(PQgetlength(r_, row, col))};
        }
        std::int64_t integer(int row, int col) const {
            return std::strtoll(PQgetvalue(r_, row, col), nullptr, 10);
        }
        double number(int row, int col) const { return std::strtod(PQgetvalue(r_, row, col), nullptr); }

      private:
        PGresult* r_;
    };

    Result exec(const char* sql, std::initializer_list<std::optional<std::string>> params = {}) {
        std::vector<const char*> values;
        values.reserve(params.size());
        for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
        const int n = static_cast<int>(values.size());
        PGresult* r = nullptr;
        if (const std::string* name = prepared(sql, n))
            r = PQexecPrepared(conn_, name->c_str(), n, values.data(), nullptr, nullptr, 0);
        else
            r = PQexecParams(conn_, sql, n, nullptr, values.data(), nullptr, nullptr, 0);
        return checked(r);
    }

  private:
    /// The name of `sql` prepared on this connection, prepared now on first use: the queue's
    /// statements are planned once per connection instead of on every call (some run under the
    /// lock that all acquisitions share). Null for a statement that cannot be prepared.
    const std::string* prepared(const char* sql, int params) {
        std::string_view text(sql);
        const bool preparable = text.starts_with("SELECT") || text.starts_with("INSERT") ||
                                text.starts_with("UPDATE") || text.starts_with("DELETE") ||
                                text.starts_with("WITH");
        if (!preparable) return nullptr;
        auto it = prepared_.find(text);
        if (it != prepared_.end()) return &it->second;
        std::string name = "kws_" + std::to_string(prepared_.size());
        checked(PQprepare(conn_, name.c_str(), sql, params, nullptr));
        return &prepared_.emplace(std::string(text), std::move(name)).first->second;
    }

    Result checked(PGresult* r) {
        ExecStatusType status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            std::string why = r ? PQresultErrorMessage(r) : PQerrorMessage(conn_);
            if (why.empty()) why = PQerrorMessage(conn_);
            if (r) PQclear(r);
            throw StorageIOError("PostgreSQL: " + trim(why));
        }
        return Result(r);
    }

    static std::string trim(std::string s) {
        while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
        return s;
    }
    pg_conn* conn_ = nullptr;
    std::map<std::string, std::string, std::less<>> prepared_;  // statement text -> name
};

std::unique_ptr<PostgresStorage::Connection> PostgresStorage::take() {
    {
        std::lock_guard lk(pool_mutex_);
        if (!pool_.empty()) {
            auto c = std::move(pool_.back());
            pool_.pop_back();
            return c;
        }
    }
    return std::make_unique<Connection>(dsn_);
}

void PostgresStorage::give_back(std::unique_ptr<Connection> c) {
    // A few idle connections are kept; more were only wanted at a peak.
    constexpr size_t kKeep = 8;
    if (!c->ok()) return;
    std::lock_guard lk(pool_mutex_);
    if (pool_.size() < kKeep) pool_.push_back(std::move(c));
}

template <class F>
auto PostgresStorage::transaction(F&& work) -> decltype(work(std::declval<Connection&>())) {
    for (int attempt = 0;; ++attempt) {
        std::unique_ptr<Connection> c = take();
        try {
            c->exec("BEGIN");
        } catch (const StorageIOError&) {
            // An idle connection that the server closed (a restart): so are the other idle
            // ones; one more try on a fresh connection.
            if (attempt == 0 && !c->ok()) {
                std::lock_guard lk(pool_mutex_);
                pool_.clear();
                continue;
            }
            throw;
        }
        try {
            if constexpr (std::is_void_v<decltype(work(*c))>) {
                work(*c);
                c->exec("COMMIT");
                give_back(std::move(c));
                return;
            } else {
                auto out = work(*c);
                c->exec("COMMIT");
                give_back(std::move(c));
                return out;
            }
        } catch (...) {
            if (c->ok()) {
                try {
                    c->exec("ROLLBACK");
                    give_back(std::move(c));
                } catch (...) {
                }
            }
            throw;
        }
    }
}

// --- construction --------------------------------------------------------------------------

PostgresStorage::PostgresStorage(std::unique_ptr<KorvelConfig> config) : PostgresStorage(*config) {
    owned_config_ = std::move(config);
}

PostgresStorage::PostgresStorage(KorvelConfig& config) : config_(config) {
    ConfigPtr cfg = config_.get();
    const json::object* ss = cfg->shared_storage.map;
    const json::value* dsn = ss ? ss->if_contains("dsn") : nullptr;
    if (!dsn || !dsn->is_string())
        throw ConfigError("Invalid shared_storage parameter 'dsn': a PostgreSQL connection string is needed");
    dsn_ = std::string(dsn->get_string());
    if (cfg->node_uuid.empty()) throw ConfigError("Invalid node_uuid '' for the shared storage");
    thispath_ = "postgresql:kws_nodes/" + cfg->node_uuid;
    make_tables();
}

PostgresStorage::~PostgresStorage() { stop_listener(); }

void PostgresStorage::make_tables() {
    transaction([&](Connection& c) {
        c.exec("SELECT pg_advisory_xact_lock($1)", {std::to_string(kSchemaLock)});
        for (const char* sql : kSchema) c.exec(sql);
        Connection::Result v = c.exec("SELECT max(version) FROM kws_schema");
        if (v.null(0, 0)) {
            c.exec("INSERT INTO kws_schema (version) VALUES ($1)", {std::to_string(kPostgresSchemaVersion)});
        } else if (v.integer(0, 0) > kPostgresSchemaVersion) {
            throw StorageIOError("The PostgreSQL tables are of version " + std::string(v.text(0, 0)) +
                                 ", newer than this program's " + std::to_string(kPostgresSchemaVersion));
        }
    });
}

// --- rows ----------------------------------------------------------------------------------

namespace {

std::optional<std::string> opt_text(const json::value* v) {
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
}

std::optional<std::string> number_text(std::optional<double> v) {
    if (!v) return std::nullopt;
    return float_repr(*v);
}

/// INSERT of a new row for `record` (its text `text`).
void insert_row(PostgresStorage::Connection& c, const json::object& record, const std::string& text) {
    c.exec(
        "INSERT INTO kws_batches (uuid, status, tenant_key, user_key, node_uuid, node_life, aging, bytes, "
        "record)"
        " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
        {text_or_empty(record.if_contains("uuid")), opt_text(record.if_contains("status")),
         id_key(ses_field(record, "tenantid")), id_key(ses_field(record, "userid")),
         opt_text(record.if_contains("node_uuid")), opt_text(record.if_contains("node_life")),
         number_text(aging_time(record)), std::to_string(text.size()), text});
}

/// UPDATE of the row `seq` to `record`.
void update_row(PostgresStorage::Connection& c, std::string_view seq, const json::object& record) {
    const std::string text = to_json(record);
    c.exec(
        "UPDATE kws_batches SET status = $2, node_uuid = $3, node_life = $4, aging = $5, bytes = $6, record "
        "= $7"
        " WHERE seq = $1",
        {std::string(seq), opt_text(record.if_contains("status")), opt_text(record.if_contains("node_uuid")),
         opt_text(record.if_contains("node_life")), number_text(aging_time(record)),
         std::to_string(text.size()), text});
}

json::object parse_record(std::string_view text) {
    json::value v = parse_json(text);
    if (json::object* o = v.if_object()) return std::move(*o);
    throw StorageIOError("A batch row of PostgreSQL does not hold a JSON object");
}

}  // namespace

void PostgresStorage::clean(Connection& c, const ConfigData& cfg) {
    if (cfg.batch_trashold == 0) return;
    c.exec("DELETE FROM kws_batches WHERE aging < $1",
           {float_repr(now_seconds() - static_cast<double>(cfg.batch_trashold))});
}

// --- queue operations ----------------------------------------------------------------------

bool PostgresStorage::batch_queue_append(const json::object& batch) {
    // What the file queue drops at its next cleaning never gets a row here.
    if (std::optional<std::string> why = invalid_reason(batch)) {
        log({*why});
        return true;
    }
    const ConfigPtr cfg = config_.get();
    const std::string text = to_json(batch);
    const std::string tenant = id_key(ses_field(batch, "tenantid"));
    const std::string user = id_key(ses_field(batch, "userid"));
    bool appended = transaction([&](Connection& c) {
        c.exec("SELECT pg_advisory_xact_lock($1)", {std::to_string(kAppendLock)});
        const Limits lim = limits_of(*cfg, "scheduled", kScheduledDefaults);
        // Counted over the tenant's own scheduled batches (which its limits bound), and over the
        // whole queue only when a server limit asks for it.
        Connection::Result n = c.exec(
            "SELECT count(*), count(*) FILTER (WHERE user_key = $2), coalesce(sum(bytes), 0)"
            " FROM kws_batches WHERE status = 'scheduled' AND tenant_key = $1",
            {tenant, user});
        std::int64_t total = 0;
        if (lim.server != 0)
            total = c.exec("SELECT count(*) FROM kws_batches WHERE status = 'scheduled'").integer(0, 0);
        const std::int64_t of_tenant = n.integer(0, 0), of_user = n.integer(0, 1),
                           bytes = n.integer(0, 2) + static_cast<std::int64_t>(text.size());
        if (lim.server != 0 && total >= lim.server) {
            log({std::string(st::kTooManyScheduled)});
            return false;
        }
        if (lim.tenant != 0 && of_tenant >= lim.tenant) {
            log({fill(st::kTenantLimit,
                      {std::to_string(lim.tenant), id_text(ses_field(batch, "tenantid"))})});
            return false;
        }
        if (cfg->batch_sched_bytes > 0 && bytes > cfg->batch_sched_bytes) {
            log({fill(st::kTenantBytes,
                      {std::to_string(cfg->batch_sched_bytes), id_text(ses_field(batch, "tenantid"))})});
            return false;
        }
        if (lim.user != 0 && of_user >= lim.user) {
            log({fill(st::kUserLimit, {std::to_string(lim.user), id_text(ses_field(batch, "userid")),
                                       id_text(ses_field(batch, "azieid"))})});
            return false;
        }
        clean(c, *cfg);
        insert_row(c, batch, text);
        // Delivered at commit, to every node that listens.
        c.exec("SELECT pg_notify($1, '')", {std::string(kChannel)});
        return true;
    });
    if (appended) ++queue_append_count_;
    return appended;
}

bool PostgresStorage::update_in(Connection& c, const json::object& batch) {
    const std::string uuid = text_or_empty(batch.if_contains("uuid"));
    Connection::Result r = c.exec("SELECT seq, record FROM kws_batches WHERE uuid = $1 FOR UPDATE", {uuid});
    if (r.rows() == 0) {
        json::object record = batch;
        drop_run_payload(record);
        if (std::optional<std::string> why = invalid_reason(record)) {
            log({*why});
            return false;
        }
        insert_row(c, record, to_json(record));
        return true;
    }
    json::object stored = parse_record(r.text(0, 1));
    bool changed = false;
    for (const auto& kv : batch) {
        json::value* old = stored.if_contains(kv.key());
        if (old && *old == kv.value()) continue;
        stored[kv.key()] = kv.value();
        changed = true;
    }
    changed |= drop_run_payload(stored);
    if (changed) update_row(c, r.text(0, 0), stored);
    return changed;
}

void PostgresStorage::batch_queue_update(const json::object& batch) {
    if (!batch.if_contains("uuid")) throw KeyError("'uuid'");
    transaction([&](Connection& c) { update_in(c, batch); });
    ++queue_pop_count_;
}

std::optional<json::object> PostgresStorage::acquire_in(Connection& c, const std::string& life_uuid) {
    const ConfigPtr cfg = config_.get();
    // Cleaning and the killed marking come before the lock: they change only batches that
    // no limit counts any more or that no live node runs (each row is taken FOR UPDATE), so
    // that the acquisitions of all nodes wait on each other only for the choice itself.
    clean(c, *cfg);
    const double now = now_seconds();

    // Batches that will never end: those of an earlier life of this node, and those of a node
    // whose liveness mark is older than node_dead_after.
    Connection::Result lost = c.exec(
        "SELECT b.seq, b.record FROM kws_batches b WHERE b.status = 'running' AND ("
        " (b.node_uuid = $1 AND b.node_life IS DISTINCT FROM $2) OR"
        " (b.node_uuid <> $1 AND $3::double precision > 0 AND EXISTS (SELECT 1 FROM kws_nodes n"
        "   WHERE n.node_uuid = b.node_uuid AND n.alive < extract(epoch FROM clock_timestamp()) - $3))"
        ") FOR UPDATE",
        {cfg->node_uuid, life_uuid, float_repr(cfg->node_dead_after)});
    for (int i = 0; i < lost.rows(); ++i) {
        json::object o = parse_record(lost.text(i, 1));
        o["status"] = st::kKilled;
        o["end_time"] = now;
        drop_run_payload(o);
        update_row(c, lost.text(i, 0), o);
    }

    c.exec("SELECT pg_advisory_xact_lock($1)", {std::to_string(kAcquireLock)});
    const Limits lim = limits_of(*cfg, "running", kRunningDefaults);
    if (lim.server != 0) {
        Connection::Result n = c.exec("SELECT count(*) FROM kws_batches WHERE status = 'running'");
        if (n.integer(0, 0) >= lim.server) {
            log({std::string(st::kTooManyRunning)});
            return std::nullopt;
        }
    }
    // The fair order: the user's running batches, then the tenant's, then age. First in it, and
    // the usual case: the oldest batch of a tenant that runs nothing, found along the index of
    // waiting batches past those of the few tenants that run some. Looked for among the oldest
    // waiting batches only: when every tenant with a long backlog runs some, a walk over all of
    // them would cost as much as the backlog, under the lock that every acquisition takes.
    Connection::Result free = c.exec(
        "SELECT b.seq, b.record FROM (SELECT seq, tenant_key FROM kws_batches WHERE status = 'scheduled'"
        " ORDER BY seq LIMIT 64) w JOIN kws_batches b ON b.seq = w.seq WHERE NOT EXISTS ("
        " SELECT 1 FROM kws_batches r WHERE r.status = 'running' AND r.tenant_key = w.tenant_key)"
        " ORDER BY w.seq LIMIT 1");
    // Otherwise each user with a scheduled batch is found by a walk over the index (one step
    // per user, not per batch), with its oldest scheduled batch; running batches are few (the
    // running limits).
    Connection::Result next =
        free.rows() > 0
            ? std::move(free)
            : c.exec(
                  "WITH RECURSIVE pairs AS ("
                  "  (SELECT tenant_key, user_key FROM kws_batches WHERE status = 'scheduled'"
                  "   ORDER BY tenant_key, user_key LIMIT 1)"
                  "  UNION ALL"
                  "  SELECT q.tenant_key, q.user_key FROM pairs p, LATERAL ("
                  "   SELECT tenant_key, user_key FROM kws_batches WHERE status = 'scheduled'"
                  "   AND (tenant_key, user_key) > (p.tenant_key, p.user_key) ORDER BY tenant_key, user_key "
                  "LIMIT 1) q),"
                  " r AS (SELECT tenant_key, user_key, count(*) AS n FROM kws_batches WHERE status = "
                  "'running' GROUP BY 1, 2),"
                  " tc AS (SELECT tenant_key, sum(n) AS n FROM r GROUP BY 1),"
                  " cand AS (SELECT coalesce(r.n, 0) AS of_pair, coalesce(tc.n, 0) AS of_tenant,"
                  "  (SELECT min(b.seq) FROM kws_batches b WHERE b.status = 'scheduled' AND b.tenant_key = "
                  "p.tenant_key"
                  "   AND b.user_key = p.user_key) AS first_seq"
                  "  FROM pairs p LEFT JOIN r ON r.tenant_key = p.tenant_key AND r.user_key = p.user_key"
                  "  LEFT JOIN tc ON tc.tenant_key = p.tenant_key"
                  "  WHERE ($1::bigint = 0 OR coalesce(tc.n, 0) < $1::bigint)"
                  "  AND ($2::bigint = 0 OR coalesce(r.n, 0) < $2::bigint))"
                  " SELECT b.seq, b.record FROM cand JOIN kws_batches b ON b.seq = cand.first_seq"
                  " ORDER BY cand.of_pair, cand.of_tenant, cand.first_seq LIMIT 1",
                  {std::to_string(lim.tenant), std::to_string(lim.user)});
    if (next.rows() == 0) return std::nullopt;
    json::object b = parse_record(next.text(0, 1));
    b["start_time"] = now;
    b["node_uuid"] = cfg->node_uuid;
    b["node_url"] = cfg->node_url;
    b["node_life"] = life_uuid;
    b["status"] = st::kRunning;
    update_row(c, next.text(0, 0), b);
    return b;
}

std::optional<json::object> PostgresStorage::batch_queue_acquire(const std::string& life_uuid) {
    auto chosen = transaction([&](Connection& c) { return acquire_in(c, life_uuid); });
    ++queue_pop_count_;
    return chosen;
}

std::optional<json::object> PostgresStorage::batch_queue_update_acquire(const json::object& batch,
                                                                        const std::string& life_uuid) {
    if (!batch.if_contains("uuid")) throw KeyError("'uuid'");
    auto chosen = transaction([&](Connection& c) {
        update_in(c, batch);
        return acquire_in(c, life_uuid);
    });
    queue_pop_count_ += 2;
    return chosen;
}

std::optional<json::object> PostgresStorage::batch_queue_cancel_scheduled(const json::value& tenantid,
                                                                          const json::value& userid,
                                                                          const std::string& uuid) {
    return transaction([&](Connection& c) -> std::optional<json::object> {
        Connection::Result r = c.exec(
            "SELECT seq, record FROM kws_batches WHERE uuid = $1 AND status = 'scheduled'"
            " AND tenant_key = $2 AND user_key = $3 FOR UPDATE",
            {uuid, id_key(&tenantid), id_key(&userid)});
        if (r.rows() == 0) return std::nullopt;
        json::object o = parse_record(r.text(0, 1));
        o["status"] = st::kCancelled;
        o["end_time"] = now_seconds();
        drop_run_payload(o);
        update_row(c, r.text(0, 0), o);
        return o;
    });
}

std::optional<json::object> PostgresStorage::batch_queue_cancel_orphaned(const json::value& tenantid,
                                                                         const json::value& userid,
                                                                         const std::string& uuid) {
    const ConfigPtr cfg = config_.get();
    if (cfg->node_dead_after <= 0) return std::nullopt;
    return transaction([&](Connection& c) -> std::optional<json::object> {
        Connection::Result r = c.exec(
            "SELECT b.seq, b.record FROM kws_batches b WHERE b.uuid = $1 AND b.status = 'running'"
            " AND b.tenant_key = $2 AND b.user_key = $3 AND b.node_uuid <> $4 AND EXISTS (SELECT 1 FROM "
            "kws_nodes n"
            "   WHERE n.node_uuid = b.node_uuid AND n.alive < extract(epoch FROM clock_timestamp()) - $5)"
            " FOR UPDATE",
            {uuid, id_key(&tenantid), id_key(&userid), cfg->node_uuid, float_repr(cfg->node_dead_after)});
        if (r.rows() == 0) return std::nullopt;
        json::object o = parse_record(r.text(0, 1));
        o["status"] = st::kCancelled;
        o["end_time"] = now_seconds();
        drop_run_payload(o);
        update_row(c, r.text(0, 0), o);
        return o;
    });
}

json::array PostgresStorage::batch_queue_readall() {
    json::array out = transaction([&](Connection& c) {
        Connection::Result r = c.exec("SELECT record FROM kws_batches ORDER BY seq");
        json::array a;
        a.reserve(static_cast<size_t>(r.rows()));
        for (int i = 0; i < r.rows(); ++i) a.emplace_back(parse_record(r.text(i, 0)));
        return a;
    });
    for (auto& v : out) set_progress_default(v.as_object());
    return out;
}

json::object PostgresStorage::read_shared() {
    json::array q = transaction([&](Connection& c) {
        Connection::Result r = c.exec("SELECT record FROM kws_batches ORDER BY seq");
        json::array a;
        for (int i = 0; i < r.rows(); ++i) a.emplace_back(parse_record(r.text(i, 0)));
        return a;
    });
    return json::object{{st::kBatchQueue, std::move(q)}};
}

// --- node status records -------------------------------------------------------------------

json::object PostgresStorage::read_thisnode() {
    return transaction([&](Connection& c) {
        Connection::Result r =
            c.exec("SELECT record FROM kws_nodes WHERE node_uuid = $1", {config_.get()->node_uuid});
        json::object out;
        if (r.rows() > 0) {
            json::value v = parse_json(r.text(0, 0));
            if (json::object* o = v.if_object()) out = std::move(*o);
        }
        return out;
    });
}

json::object PostgresStorage::read_allnodes() {
    return transaction([&](Connection& c) {
        Connection::Result r = c.exec("SELECT record FROM kws_nodes ORDER BY node_uuid");
        json::object out;
        for (int i = 0; i < r.rows(); ++i) {
            json::value v = parse_json(r.text(i, 0));
            if (json::object* o = v.if_object())
                for (auto& kv : *o) out[kv.key()] = std::move(kv.value());
        }
        return out;
    });
}

void PostgresStorage::write_thisnode(const json::object& stats) {
    transaction([&](Connection& c) {
        c.exec(
            "INSERT INTO kws_nodes (node_uuid, record, alive) VALUES ($1, $2, extract(epoch FROM "
            "clock_timestamp()))"
            " ON CONFLICT (node_uuid) DO UPDATE SET record = EXCLUDED.record, alive = EXCLUDED.alive",
            {config_.get()->node_uuid, to_json(stats, config_.get()->json_indent)});
    });
}

void PostgresStorage::mark_alive() {
    transaction([&](Connection& c) {
        c.exec("UPDATE kws_nodes SET alive = extract(epoch FROM clock_timestamp()) WHERE node_uuid = $1",
               {config_.get()->node_uuid});
    });
}

void PostgresStorage::remove_thisnode() {
    transaction([&](Connection& c) {
        c.exec("DELETE FROM kws_nodes WHERE node_uuid = $1", {config_.get()->node_uuid});
    });
}

// --- the append listener -------------------------------------------------------------------

void PostgresStorage::set_append_listener(std::function<void()> listener) {
    std::lock_guard lk(listener_mutex_);
    stop_listener();
    if (!listener) return;
    listener_ = std::move(listener);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0) throw_os_error("eventfd", errno);
    listen_stop_ = false;
    listen_thread_ = std::thread([this] { listen_loop(); });
}

void PostgresStorage::stop_listener() {
    if (!listen_thread_.joinable()) return;
    listen_stop_ = true;
    std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    listen_thread_.join();
    ::close(stop_fd_);
    stop_fd_ = -1;
    listener_ = nullptr;
}

void PostgresStorage::listen_loop() {
    // Reconnects after a failure; while it is away, the fetcher's own pause finds new batches.
    constexpr int kRetryMs = 1000;
    while (!listen_stop_) {
        std::unique_ptr<Connection> c;
        try {
            c = std::make_unique<Connection>(dsn_);
            c->exec((std::string("LISTEN ") + kChannel).c_str());
        } catch (const StorageIOError&) {
            pollfd p{stop_fd_, POLLIN, 0};
            ::poll(&p, 1, kRetryMs);
            continue;
        }
        // Batches appended while it was away are found by the fetcher's next pass anyway.
        listener_();
        while (!listen_stop_ && c->ok()) {
            pollfd p[2] = {{PQsocket(c->raw()), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
            if (p[1].revents) break;
            if (!PQconsumeInput(c->raw())) break;
            bool any = false;
            while (PGnotify* n = PQnotifies(c->raw())) {
                any = true;
                PQfreemem(n);
            }
            if (any) listener_();
        }
    }
}

}  // namespace korvel
