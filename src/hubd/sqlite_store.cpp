// The SQLite store. One writer connection behind its own mutex takes every
// write; a small pool of read-only connections serves the reads beside it,
// which WAL allows, so a reader never queues behind a write. WAL with
// synchronous=NORMAL makes a commit an append to the log without an fsync; a
// power cut can lose the last moments of heartbeats, never leave the file
// inconsistent. The log is copied back into the file (a checkpoint, with its
// two fsyncs) by a thread of its own on its own connection, not inline in a
// commit, so that requests do not wait for a disk flush; only when commits
// come so densely that a checkpoint never catches up do writers wait for the
// last of one (see checkpointRound). Every statement is prepared once per
// connection with placeholders and kept; no SQL text is ever built from
// input.
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <set>
#include <thread>

#include "core/mutex.h"
#include "hubd/clock.h"
#include "hubd/store.h"

namespace wendaro::hubd {

namespace {

constexpr int kSchemaVersion = 5;

// The whole schema of version 1. Later versions add steps after it.
constexpr const char* kSchemaV1 = R"sql(
CREATE TABLE invites (
    code_hash  TEXT PRIMARY KEY,
    created_ms INTEGER NOT NULL,
    used_ms    INTEGER,
    used_by    INTEGER REFERENCES accounts(id)
);
CREATE TABLE accounts (
    id             INTEGER PRIMARY KEY,
    username       TEXT NOT NULL UNIQUE COLLATE NOCASE,
    password_hash  TEXT NOT NULL,
    network_name   TEXT NOT NULL,
    network_secret TEXT NOT NULL,
    created_ms     INTEGER NOT NULL
);
CREATE TABLE tokens (
    token_hash TEXT PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id),
    created_ms INTEGER NOT NULL
);
CREATE TABLE devices (
    id               TEXT PRIMARY KEY,
    account_id       INTEGER NOT NULL REFERENCES accounts(id),
    name             TEXT NOT NULL,
    hostname         TEXT NOT NULL,
    os               TEXT NOT NULL,
    arch             TEXT NOT NULL,
    host_octet       INTEGER NOT NULL,
    reported_ip      TEXT NOT NULL,
    sync_port        INTEGER NOT NULL,
    sync_token       TEXT NOT NULL,
    remote_ip        TEXT NOT NULL,
    screen_w         INTEGER NOT NULL,
    screen_h         INTEGER NOT NULL,
    apollo_installed INTEGER NOT NULL,
    version          TEXT NOT NULL,
    created_ms       INTEGER NOT NULL,
    last_seen_ms     INTEGER NOT NULL,
    UNIQUE (account_id, host_octet)
);
CREATE INDEX devices_by_account ON devices(account_id, created_ms);
)sql";

// Version 2: tokens keep the time of their last use, and end after long
// disuse. The tokens already issued never recorded one; they count as used
// at the upgrade, so that the upgrade itself logs nobody out.
constexpr const char* kSchemaV2 = R"sql(
ALTER TABLE tokens ADD COLUMN last_used_ms INTEGER NOT NULL DEFAULT 0;
CREATE INDEX tokens_by_last_use ON tokens(last_used_ms);
CREATE INDEX tokens_by_account ON tokens(account_id);
)sql";

// Version 3: the login limiter's counts, shared by hubs on one database.
constexpr const char* kSchemaV3 = R"sql(
CREATE TABLE login_limits (
    key        TEXT PRIMARY KEY,
    failures   INTEGER NOT NULL,
    pending    INTEGER NOT NULL,
    first_ms   INTEGER NOT NULL,
    last_ms    INTEGER NOT NULL,
    pending_ms INTEGER NOT NULL,
    expires_ms INTEGER NOT NULL
);
CREATE INDEX login_limits_by_expiry ON login_limits(expires_ms);
)sql";

// Version 4: the published releases with their files in chunks, and the
// release key, sealed. A release is written while staged (1) and published
// in one transaction; release_current names the one served.
constexpr const char* kSchemaV4 = R"sql(
CREATE TABLE release_key (
    slot       INTEGER PRIMARY KEY CHECK (slot = 1),
    public_key TEXT NOT NULL,
    sealed_pem BLOB NOT NULL,
    created_ms INTEGER NOT NULL
);
CREATE TABLE releases (
    name         TEXT PRIMARY KEY,
    staged       INTEGER NOT NULL,
    touched_ms   INTEGER NOT NULL,
    manifest     TEXT NOT NULL DEFAULT '',
    signed_ms    INTEGER NOT NULL DEFAULT 0,
    published_ms INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX releases_by_touch ON releases(staged, touched_ms);
CREATE TABLE release_files (
    release TEXT NOT NULL REFERENCES releases(name) ON DELETE CASCADE,
    path    TEXT NOT NULL,
    size    INTEGER NOT NULL,
    PRIMARY KEY (release, path)
);
CREATE TABLE release_chunks (
    release TEXT NOT NULL REFERENCES releases(name) ON DELETE CASCADE,
    path    TEXT NOT NULL,
    idx     INTEGER NOT NULL,
    data    BLOB NOT NULL,
    PRIMARY KEY (release, path, idx)
);
CREATE TABLE release_current (
    slot     INTEGER PRIMARY KEY CHECK (slot = 1),
    name     TEXT NOT NULL REFERENCES releases(name),
    revision INTEGER NOT NULL
);
)sql";

// Version 5: each device's listing revision (Device::listedRev). Every
// update moves it in its own statement, from the columns' old values, when
// it changes one the device list shows.
constexpr const char* kSchemaV5 = R"sql(
ALTER TABLE devices ADD COLUMN listed_rev INTEGER NOT NULL DEFAULT 0;
)sql";

// A token's last use is written at most once a minute: a device in steady
// use (a heartbeat every 25 s, a screen stream through the relay) would
// otherwise cost a write per request, for a lifetime counted in days.
constexpr std::int64_t kUseRecordedEveryMs = 60 * 1000;

constexpr const char* kDeviceColumns =
    "id, account_id, name, hostname, os, arch, host_octet, reported_ip, sync_port, sync_token, remote_ip, "
    "screen_w, screen_h, apollo_installed, version, last_seen_ms, listed_rev";

Error sqliteError(sqlite3* db, std::string_view what) {
    return Error(ErrorKind::io, std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

// A prepared statement in use: bound on construction, reset when it goes.
class Query {
public:
    Query(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    ~Query() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    Query& bind(std::int64_t v) {
        sqlite3_bind_int64(stmt_, ++n_, v);
        return *this;
    }
    Query& bind(const std::string& v) {
        sqlite3_bind_text(stmt_, ++n_, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    // Bound without a copy: the bytes must stay until the statement has run.
    Query& bindBlob(std::string_view v) {
        sqlite3_bind_blob64(stmt_, ++n_, v.data(), v.size(), SQLITE_STATIC);
        return *this;
    }
    Query& bind(const std::optional<std::int64_t>& v) {
        if (v) return bind(*v);
        sqlite3_bind_null(stmt_, ++n_);
        return *this;
    }
    // True with a row, false when done.
    Result<bool> step() {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        if (rc == SQLITE_CONSTRAINT) return fail(ErrorKind::exists, sqlite3_errmsg(db_));
        return fail(sqliteError(db_, "sqlite step"));
    }
    Status run() {
        auto r = step();
        if (!r) return fail(r.error());
        return {};
    }
    std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
    std::optional<std::int64_t> maybeInteger(int col) const {
        if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::nullopt;
        return integer(col);
    }
    std::string text(int col) const {
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
    }
    void blob(int col, std::string& out) const {
        const void* p = sqlite3_column_blob(stmt_, col);
        out.assign(static_cast<const char*>(p), p ? static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)) : 0);
    }
    int changes() const { return sqlite3_changes(db_); }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_;
    int n_ = 0;
};

Account accountFrom(const Query& q) {
    return Account{q.integer(0), q.text(1), q.text(2), q.text(3), q.text(4)};
}

Device deviceFrom(const Query& q) {
    Device d;
    d.id = q.text(0);
    d.accountID = q.integer(1);
    d.name = q.text(2);
    d.hostname = q.text(3);
    d.os = q.text(4);
    d.arch = q.text(5);
    d.hostOctet = static_cast<int>(q.integer(6));
    d.reportedIP = q.text(7);
    d.syncPort = static_cast<int>(q.integer(8));
    d.syncToken = q.text(9);
    d.remoteIP = q.text(10);
    d.screenW = static_cast<int>(q.integer(11));
    d.screenH = static_cast<int>(q.integer(12));
    d.apolloInstalled = q.integer(13) != 0;
    d.version = q.text(14);
    d.lastSeenMs = q.integer(15);
    d.listedRev = q.integer(16);
    return d;
}

// One connection and the statements prepared on it. Used by one thread at a
// time: the writer's mutex or a reader's lease says which.
class Connection {
public:
    explicit Connection(sqlite3* db) : db_(db) {}
    ~Connection() {
        for (auto& [sql, stmt] : stmts_) sqlite3_finalize(stmt);
        sqlite3_close(db_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* db() const { return db_; }

    // Turning a file to WAL locks it without SQLite's busy wait, so of
    // several processes opening a new hub at once the others try again.
    Status useWAL() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            auto st = exec("PRAGMA journal_mode = WAL");
            if (st || sqlite3_errcode(db_) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) return st;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // The statement for sql, prepared on first use and kept.
    Result<Query> query(const std::string& sql) {
        auto it = stmts_.find(sql);
        if (it == stmts_.end()) {
            sqlite3_stmt* stmt = nullptr;
            if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
                return fail(sqliteError(db_, "sqlite prepare"));
            it = stmts_.emplace(sql, stmt).first;
        }
        return Result<Query>(std::in_place, db_, it->second);
    }

    Status run(const std::string& sql) {
        auto q = query(sql);
        if (!q) return fail(q.error());
        return q->run();
    }

    // For SQL that runs once (the schema, pragmas): not kept.
    Status exec(const char* sql) {
        char* msg = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) == SQLITE_OK) return {};
        Error e(ErrorKind::io, std::string("sqlite: ") + (msg ? msg : "error"));
        sqlite3_free(msg);
        return fail(e);
    }

    Result<std::int64_t> pragmaInt(const char* sql) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) return fail(sqliteError(db_, sql));
        std::int64_t v = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : 0;
        sqlite3_finalize(stmt);
        return v;
    }

    // Runs body between begin and COMMIT; any failure rolls back. A write
    // takes the file's write lock up front (IMMEDIATE); a read-only
    // connection can take only a deferred BEGIN, which still reads one
    // consistent state of the file.
    template <class T, class F>
    Result<T> transaction(F&& body, const char* begin = "BEGIN IMMEDIATE") {
        if (auto st = run(begin); !st) return fail(st.error());
        auto r = body();
        if (r) {
            if (auto st = run("COMMIT"); st) return r;
            else r = fail(st.error());
        }
        (void)run("ROLLBACK");
        return r;
    }

private:
    sqlite3* db_;
    std::map<std::string, sqlite3_stmt*, std::less<>> stmts_;
};

Result<std::unique_ptr<Connection>> openConnection(const std::string& path, int flags) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        Error e = sqliteError(db, "open " + path);
        sqlite3_close(db);
        return fail(e);
    }
    sqlite3_busy_timeout(db, 5000);
    return std::make_unique<Connection>(db);
}

// Read-only connections, lent to one reader at a time. More readers than
// connections wait for one to come back.
class ReaderPool {
public:
    // A connection on loan; returned when the lease goes.
    class Lease {
    public:
        Lease(ReaderPool& pool, Connection& c) : pool_(pool), c_(c) {}
        ~Lease() { pool_.giveBack(c_); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Connection& operator*() const { return c_; }
        Connection* operator->() const { return &c_; }

    private:
        ReaderPool& pool_;
        Connection& c_;
    };

    void add(std::unique_ptr<Connection> c) {
        MutexLock lk(mu_);
        idle_.push_back(c.get());
        all_.push_back(std::move(c));
    }

    Lease borrow() {
        MutexLock lk(mu_);
        while (idle_.empty()) returned_.wait(mu_);
        Connection* c = idle_.back();
        idle_.pop_back();
        return Lease(*this, *c);
    }

private:
    void giveBack(Connection& c) {
        {
            MutexLock lk(mu_);
            idle_.push_back(&c);
        }
        returned_.notify_one();
    }

    Mutex mu_;
    std::condition_variable_any returned_;
    std::vector<std::unique_ptr<Connection>> all_ GUARDED_BY(mu_);
    std::vector<Connection*> idle_ GUARDED_BY(mu_);
};

// Pages in the log after which a checkpoint is due: SQLite's own default for
// the checkpoint it would otherwise run inline.
constexpr int kCheckpointPages = 1000;
// A log this long that checkpoints never caught up with is copied whole
// with the writers held (see checkpointRound).
constexpr int kCatchUpPages = 4 * kCheckpointPages;
// A log this long means the checkpoint thread has fallen behind (a starved
// core): the writer then copies it back itself, as SQLite would inline, so
// that the log stays bounded however the threads are scheduled.
constexpr int kWriterCopiesPages = 5 * kCheckpointPages;
constexpr int kReaders = 4;

class SQLiteStore final : public Store {
public:
    explicit SQLiteStore(std::unique_ptr<Connection> writer) : writer_(std::move(writer)) {}
    ~SQLiteStore() override {
        {
            MutexLock lk(checkpointMu_);
            stopCheckpoints_ = true;
        }
        checkpointWake_.notify_one();
        if (checkpointer_.joinable()) checkpointer_.join();
    }

    // Opens the readers and the checkpoint connection once the file and its
    // schema exist, and takes the log's checkpoints off the writer.
    Status startReadersAndCheckpoints(const std::string& path) {
        for (int i = 0; i < kReaders; ++i) {
            auto c = openConnection(path, SQLITE_OPEN_READONLY);
            if (!c) return fail(c.error());
            readers_.add(std::move(*c));
        }
        auto c = openConnection(path, SQLITE_OPEN_READWRITE);
        if (!c) return fail(c.error());
        // A connection sees the file's WAL mode only once it has read the
        // file; a checkpoint before that does nothing.
        if (auto st = (*c)->useWAL(); !st) return fail(st.error());
        checkpointConn_ = std::move(*c);
        checkpointer_ = std::thread([this] { checkpointLoop(); });
        MutexLock lk(writeMu_);
        // A hook of our own replaces SQLite's inline checkpoint after a commit.
        sqlite3_wal_hook(writer_->db(), &SQLiteStore::afterCommit, this);
        return {};
    }

    Status AddInvite(const std::string& codeHash, std::int64_t nowMs) override {
        MutexLock lk(writeMu_);
        auto q = writer_->query("INSERT INTO invites(code_hash, created_ms) VALUES(?, ?)");
        if (!q) return fail(q.error());
        return q->bind(codeHash).bind(nowMs).run();
    }

    Result<bool> InviteUnused(const std::string& inviteHash) override {
        auto c = readers_.borrow();
        return inviteUnused(*c, inviteHash);
    }

    Result<Account> CreateAccount(const std::string& inviteHash, const NewAccount& a, std::int64_t nowMs) override {
        MutexLock lk(writeMu_);
        Connection& w = *writer_;
        return w.transaction<Account>([&]() -> Result<Account> {
            auto unused = inviteUnused(w, inviteHash);
            if (!unused) return fail(unused.error());
            if (!*unused) return fail(ErrorKind::notFound, "invitation unknown or used");
            std::int64_t id = 0;
            {
                auto q = w.query(
                    "INSERT INTO accounts(username, password_hash, network_name, network_secret, created_ms) "
                    "VALUES(?, ?, ?, ?, ?)");
                if (!q) return fail(q.error());
                auto st = q->bind(a.username).bind(a.passwordHash).bind(a.networkName).bind(a.networkSecret)
                              .bind(nowMs).run();
                if (!st) return fail(st.error());
                id = sqlite3_last_insert_rowid(w.db());
            }
            auto q = w.query("UPDATE invites SET used_ms = ?, used_by = ? WHERE code_hash = ?");
            if (!q) return fail(q.error());
            if (auto st = q->bind(nowMs).bind(id).bind(inviteHash).run(); !st) return fail(st.error());
            return Account{id, a.username, a.passwordHash, a.networkName, a.networkSecret};
        });
    }

    Result<Account> AccountByName(const std::string& username) override {
        auto c = readers_.borrow();
        auto q = c->query(
            "SELECT id, username, password_hash, network_name, network_secret FROM accounts WHERE username = ?");
        if (!q) return fail(q.error());
        auto row = q->bind(username).step();
        if (!row) return fail(row.error());
        if (!*row) return fail(ErrorKind::notFound, "no such account");
        return accountFrom(*q);
    }

    Status AddToken(const std::string& tokenHash, std::int64_t accountID, std::int64_t nowMs,
                    std::int64_t cutoffMs) override {
        MutexLock lk(writeMu_);
        Connection& w = *writer_;
        auto done = w.transaction<bool>([&]() -> Result<bool> {
            {
                auto q = w.query("DELETE FROM tokens WHERE last_used_ms <= ?");
                if (!q) return fail(q.error());
                if (auto st = q->bind(cutoffMs).run(); !st) return fail(st.error());
            }
            auto q =
                w.query("INSERT INTO tokens(token_hash, account_id, created_ms, last_used_ms) VALUES(?, ?, ?, ?)");
            if (!q) return fail(q.error());
            if (auto st = q->bind(tokenHash).bind(accountID).bind(nowMs).bind(nowMs).run(); !st)
                return fail(st.error());
            return true;
        });
        if (!done) return fail(done.error());
        return {};
    }

    Result<Account> UseToken(const std::string& tokenHash, std::int64_t nowMs, std::int64_t cutoffMs) override {
        auto holder = liveToken(tokenHash, cutoffMs);
        if (!holder) return fail(holder.error());
        if (nowMs - holder->lastUsedMs >= kUseRecordedEveryMs) {
            MutexLock lk(writeMu_);
            auto q = writer_->query(
                // Never backwards: of two hubs on one database, the later use wins.
                "UPDATE tokens SET last_used_ms = MAX(last_used_ms, ?) WHERE token_hash = ?");
            if (!q) return fail(q.error());
            if (auto st = q->bind(nowMs).bind(tokenHash).run(); !st) return fail(st.error());
        }
        return holder->account;
    }

    Status RevokeToken(const std::string& tokenHash) override {
        MutexLock lk(writeMu_);
        auto q = writer_->query("DELETE FROM tokens WHERE token_hash = ?");
        if (!q) return fail(q.error());
        return q->bind(tokenHash).run();
    }

    Result<std::int64_t> RevokeAccountTokens(std::int64_t accountID) override {
        MutexLock lk(writeMu_);
        auto q = writer_->query("DELETE FROM tokens WHERE account_id = ?");
        if (!q) return fail(q.error());
        if (auto st = q->bind(accountID).run(); !st) return fail(st.error());
        return q->changes();
    }

    Result<Device> CheckIn(std::int64_t accountID, const CheckinReport& r) override {
        MutexLock lk(writeMu_);
        Connection& w = *writer_;
        return w.transaction<Device>([&]() -> Result<Device> {
            std::string id;
            if (!r.deviceID.empty()) {
                auto existing = deviceByID(w, r.deviceID);
                if (existing && existing->accountID == accountID) id = existing->id;
                else if (!existing && !existing.error().is(ErrorKind::notFound)) return fail(existing.error());
            }
            if (id.empty()) {
                auto octet = freeOctet(w, accountID, r.preferredOctet);
                if (!octet) return fail(octet.error());
                auto q = w.query(std::string("INSERT INTO devices(") + kDeviceColumns +
                                 ", created_ms) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?)");
                if (!q) return fail(q.error());
                auto st = q->bind(r.newID).bind(accountID).bind(r.name).bind(r.hostname).bind(r.os).bind(r.arch)
                              .bind(*octet).bind(r.reportedIP).bind(r.syncPort).bind(r.syncToken).bind(r.remoteIP)
                              .bind(r.screenW).bind(r.screenH).bind(r.apolloInstalled ? 1 : 0).bind(r.version)
                              .bind(r.nowMs).bind(r.nowMs).run();
                if (!st) return fail(st.error());
                id = r.newID;
            } else {
                auto q = w.query(
                    "UPDATE devices SET listed_rev = listed_rev + ((name, hostname, os, arch, sync_port, sync_token, "
                    "screen_w, screen_h, apollo_installed) IS NOT (CASE WHEN name = '' THEN ?13 ELSE name END, ?1, ?2, "
                    "?3, ?5, ?6, ?8, ?9, ?10)), hostname = ?1, os = ?2, arch = ?3, reported_ip = ?4, sync_port = ?5, "
                    "sync_token = ?6, remote_ip = ?7, screen_w = ?8, screen_h = ?9, apollo_installed = ?10, "
                    "version = ?11, last_seen_ms = ?12, name = CASE WHEN name = '' THEN ?13 ELSE name END "
                    "WHERE id = ?14");
                if (!q) return fail(q.error());
                auto st = q->bind(r.hostname).bind(r.os).bind(r.arch).bind(r.reportedIP).bind(r.syncPort)
                              .bind(r.syncToken).bind(r.remoteIP).bind(r.screenW).bind(r.screenH)
                              .bind(r.apolloInstalled ? 1 : 0).bind(r.version).bind(r.nowMs).bind(r.name).bind(id)
                              .run();
                if (!st) return fail(st.error());
            }
            return deviceByID(w, id);
        });
    }

    Result<std::vector<Device>> Devices(std::int64_t accountID) override {
        auto c = readers_.borrow();
        return devicesOf(*c, accountID);
    }

    Result<Device> DeviceByID(const std::string& id) override {
        auto c = readers_.borrow();
        return deviceByID(*c, id);
    }

    Result<std::vector<DeviceListing>> Heartbeat(const HeartbeatReport& r) override {
        auto beat = recordHeartbeat(r);
        if (beat || !beat.error().is(ErrorKind::notFound)) return beat;
        // Nothing was recorded: the token has ended (or never was), or its
        // account has no such device.
        auto holder = liveToken(r.token.hash, r.token.cutoffMs);
        if (!holder && holder.error().is(ErrorKind::notFound)) return fail(ErrorKind::unauthorized, "no such token");
        if (!holder) return fail(holder.error());
        return beat;
    }

    Status Rename(std::int64_t accountID, const std::string& deviceID, const std::string& name) override {
        MutexLock lk(writeMu_);
        auto q = writer_->query(
            "UPDATE devices SET listed_rev = listed_rev + (name IS NOT ?1), name = ?1 "
            "WHERE id = ?2 AND account_id = ?3");
        if (!q) return fail(q.error());
        if (auto st = q->bind(name).bind(deviceID).bind(accountID).run(); !st) return st;
        if (q->changes() == 0) return fail(ErrorKind::notFound, "no such device");
        return {};
    }

    Status UpdateLimiterEntry(const std::string& key, std::int64_t nowMs, std::size_t maxKeys,
                              const LimiterUpdate& update) override {
        MutexLock lk(writeMu_);
        Connection& w = *writer_;
        auto done = w.transaction<bool>([&]() -> Result<bool> {
            LimiterEntry e;
            bool held = false;
            {
                auto q = w.query(
                    "SELECT failures, pending, first_ms, last_ms, pending_ms, expires_ms FROM login_limits "
                    "WHERE key = ?");
                if (!q) return fail(q.error());
                auto row = q->bind(key).step();
                if (!row) return fail(row.error());
                if (*row) {
                    held = true;
                    e = LimiterEntry{static_cast<int>(q->integer(0)), static_cast<int>(q->integer(1)), q->integer(2),
                                     q->integer(3), q->integer(4), q->integer(5)};
                }
            }
            if (!update(e, held)) {
                if (!held) return true;
                auto q = w.query("DELETE FROM login_limits WHERE key = ?");
                if (!q) return fail(q.error());
                if (auto st = q->bind(key).run(); !st) return fail(st.error());
                return true;
            }
            if (!held)
                if (auto st = makeLimiterRoom(w, nowMs, maxKeys); !st) return fail(st.error());
            auto q = w.query(
                "INSERT INTO login_limits(key, failures, pending, first_ms, last_ms, pending_ms, expires_ms) "
                "VALUES(?, ?, ?, ?, ?, ?, ?) ON CONFLICT(key) DO UPDATE SET failures = excluded.failures, "
                "pending = excluded.pending, first_ms = excluded.first_ms, last_ms = excluded.last_ms, "
                "pending_ms = excluded.pending_ms, expires_ms = excluded.expires_ms");
            if (!q) return fail(q.error());
            auto st = q->bind(key).bind(e.failures).bind(e.pending).bind(e.firstMs).bind(e.lastMs).bind(e.pendingMs)
                          .bind(e.expiresMs).run();
            if (!st) return fail(st.error());
            return true;
        });
        if (!done) return fail(done.error());
        return {};
    }

    Result<std::int64_t> LimiterEntries() override {
        auto c = readers_.borrow();
        return limiterCount(*c);
    }


    Status AddReleaseKey(const StoredReleaseKey& key) override {
        MutexLock lk(writeMu_);
        Connection& w = *writer_;
        auto done = w.transaction<bool>([&]() -> Result<bool> {
            {
                auto q = w.query("SELECT 1 FROM release_key");
                if (!q) return fail(q.error());
                auto row = q->step();
                if (!row) return fail(row.error());
                if (*row) return fail(ErrorKind::exists, "a release key is stored already");
            }
            auto q = w.query("INSERT INTO release_key(slot, public_key, sealed_pem, created_ms) VALUES(1, ?, ?, ?)");
            if (!q) return fail(q.error());
            if (auto st = q->bind(key.publicKey).bindBlob(key.sealedPem).bind(key.createdMs).run(); !st)
                return fail(st.error());
            return true;
        });
        if (!done) return fail(done.error());
        return {};
    }

    Result<std::optional<StoredReleaseKey>> ReleaseKey() override {
        auto c = readers_.borrow();
        return releaseKey(*c);
    }

    Result<std::optional<CurrentRelease>> Current() override {
        auto c = readers_.borrow();
        return current(*c);
    }

    Result<PublishedRelease> Release(const std::string& name) override {
        auto c = readers_.borrow();
        auto q = c->query("SELECT name, manifest, signed_ms, published_ms FROM releases WHERE name = ? AND staged = 0");
        if (!q) return fail(q.error());
        auto row = q->bind(name).step();
        if (!row) return fail(row.error());
        if (!*row) return fail(ErrorKind::notFound, "no such release");
        return PublishedRelease{q->text(0), q->text(1), q->integer(2), q->integer(3)};
    }

    Result<ReleaseFileAt> ReleaseFile(const std::string& release, const std::string& path) override {
        auto c = readers_.borrow();
        auto q = c->query(
            "SELECT f.size, r.published_ms FROM release_files f JOIN releases r ON r.name = f.release "
            "WHERE f.release = ? AND f.path = ? AND r.staged = 0");
        if (!q) return fail(q.error());
        auto row = q->bind(release).bind(path).step();
        if (!row) return fail(row.error());
        if (!*row) return fail(ErrorKind::notFound, "no such file in the release");
        return ReleaseFileAt{q->integer(0), q->integer(1)};
    }

    Result<std::size_t> ReadReleaseFile(const std::string& release, const std::string& path, std::int64_t offset,
                                        char* buf, std::size_t n) override {
        if (offset < 0) return fail(ErrorKind::invalidInput, "negative offset");
        const std::int64_t index = offset / kReleaseChunkBytes, at = offset % kReleaseChunkBytes;
        auto c = readers_.borrow();
        std::int64_t row = 0, length = 0;
        {
            auto q = c->query("SELECT rowid, length(data) FROM release_chunks WHERE release = ? AND path = ? AND idx = ?");
            if (!q) return fail(q.error());
            auto found = q->bind(release).bind(path).bind(index).step();
            if (!found) return fail(found.error());
            if (!*found) return fail(ErrorKind::notFound, "no such chunk");
            row = q->integer(0);
            length = q->integer(1);
        }
        const auto take = static_cast<std::size_t>(std::clamp<std::int64_t>(length - at, 0, static_cast<std::int64_t>(n)));
        if (take == 0) return take;
        // Read in place from the file's pages into buf: no copy of the chunk
        // is assembled first.
        sqlite3_blob* blob = nullptr;
        if (sqlite3_blob_open(c->db(), "main", "release_chunks", "data", row, 0, &blob) != SQLITE_OK) {
            sqlite3_blob_close(blob);
            return fail(ErrorKind::notFound, "no such chunk");  // removed since
        }
        int rc = sqlite3_blob_read(blob, buf, static_cast<int>(take), static_cast<int>(at));
        sqlite3_blob_close(blob);
        if (rc != SQLITE_OK) return fail(sqliteError(c->db(), "sqlite blob read"));
        return take;
    }

    Status StageRelease(const std::string& name, std::int64_t nowMs) override {
        MutexLock lk(writeMu_);
        Connection& w = *writer_;
        auto done = w.transaction<bool>([&]() -> Result<bool> {
            {
                auto q = w.query("DELETE FROM releases WHERE staged = 1 AND (touched_ms < ? OR name = ?)");
                if (!q) return fail(q.error());
                if (auto st = q->bind(nowMs - kStagedReleaseExpiryMs).bind(name).run(); !st) return fail(st.error());
            }
            auto q = w.query("INSERT INTO releases(name, staged, touched_ms) VALUES(?, 1, ?)");
            if (!q) return fail(q.error());
            if (auto st = q->bind(name).bind(nowMs).run(); !st) {
                if (st.error().is(ErrorKind::exists)) return fail(ErrorKind::exists, "release " + name + " exists");
                return fail(st.error());
            }
            return true;
        });
        if (!done) return fail(done.error());
        return {};
    }

    Status AddReleaseChunk(const std::string& release, const std::string& path, std::int64_t index,
                           std::string_view data, std::int64_t nowMs) override {
        if (static_cast<std::int64_t>(data.size()) > kReleaseChunkBytes)
            return fail(ErrorKind::invalidInput, "chunk larger than a release chunk");
        MutexLock lk(writeMu_);
        Connection& w = *writer_;
        auto done = w.transaction<bool>([&]() -> Result<bool> {
            {
                auto q = w.query("UPDATE releases SET touched_ms = ? WHERE name = ? AND staged = 1");
                if (!q) return fail(q.error());
                if (auto st = q->bind(nowMs).bind(release).run(); !st) return fail(st.error());
                if (q->changes() == 0) return fail(ErrorKind::notFound, "no such staged release: " + release);
            }
            auto q = w.query("INSERT OR REPLACE INTO release_chunks(release, path, idx, data) VALUES(?, ?, ?, ?)");
            if (!q) return fail(q.error());
            if (auto st = q->bind(release).bind(path).bind(index).bindBlob(data).run(); !st) return fail(st.error());
            return true;
        });
        if (!done) return fail(done.error());
        return {};
    }

    Result<std::optional<std::string>> SwitchRelease(const PublishedRelease& release,
                                                     const std::vector<StoredReleaseFile>& files,
                                                     bool onlyFirst) override {
        MutexLock lk(writeMu_);
        Connection& w = *writer_;
        return w.transaction<std::optional<std::string>>([&]() -> Result<std::optional<std::string>> {
            auto replaced = current(w);
            if (!replaced) return fail(replaced.error());
            if (onlyFirst && *replaced) return fail(ErrorKind::exists, "a release is published already");
            if (auto st = publishStaged(w, release, files); !st) return fail(st.error());
            {
                auto q = w.query(
                    "INSERT INTO release_current(slot, name, revision) VALUES(1, ?, 1) "
                    "ON CONFLICT (slot) DO UPDATE SET name = excluded.name, revision = revision + 1");
                if (!q) return fail(q.error());
                if (auto st = q->bind(release.name).run(); !st) return fail(st.error());
            }
            std::string kept = *replaced ? (*replaced)->name : release.name;
            auto q = w.query("DELETE FROM releases WHERE staged = 0 AND name <> ? AND name <> ?");
            if (!q) return fail(q.error());
            if (auto st = q->bind(release.name).bind(kept).run(); !st) return fail(st.error());
            if (!*replaced) return std::optional<std::string>();
            return std::optional<std::string>((*replaced)->name);
        });
    }

    Status DropStagedRelease(const std::string& name) override {
        MutexLock lk(writeMu_);
        auto q = writer_->query("DELETE FROM releases WHERE name = ? AND staged = 1");
        if (!q) return fail(q.error());
        return q->bind(name).run();
    }

    Result<bool> ResignRelease(const CurrentRelease& seen, const std::string& manifest, std::int64_t signedMs) override {
        MutexLock lk(writeMu_);
        Connection& w = *writer_;
        return w.transaction<bool>([&]() -> Result<bool> {
            {
                auto q = w.query(
                    "UPDATE releases SET manifest = ?, signed_ms = ? WHERE name = ? AND signed_ms < ? AND "
                    "EXISTS (SELECT 1 FROM release_current WHERE name = ? AND revision = ?)");
                if (!q) return fail(q.error());
                auto st = q->bind(manifest).bind(signedMs).bind(seen.name).bind(signedMs).bind(seen.name)
                              .bind(seen.revision).run();
                if (!st) return fail(st.error());
                if (q->changes() == 0) return false;
            }
            auto q = w.query("UPDATE release_current SET revision = revision + 1");
            if (!q) return fail(q.error());
            if (auto st = q->run(); !st) return fail(st.error());
            return true;
        });
    }

    Result<StoreSnapshot> Snapshot() override {
        auto c = readers_.borrow();
        return c->transaction<StoreSnapshot>(
            [&]() -> Result<StoreSnapshot> {
                StoreSnapshot snap;
                auto st = eachRow(*c,
                                  "SELECT id, username, password_hash, network_name, network_secret, created_ms "
                                  "FROM accounts ORDER BY id",
                                  [&](const Query& q) { snap.accounts.push_back({accountFrom(q), q.integer(5)}); });
                if (st)
                    st = eachRow(*c, "SELECT code_hash, created_ms, used_ms, used_by FROM invites ORDER BY code_hash",
                                 [&](const Query& q) {
                                     snap.invites.push_back(
                                         {q.text(0), q.integer(1), q.maybeInteger(2), q.maybeInteger(3)});
                                 });
                if (st)
                    st = eachRow(*c,
                                 "SELECT token_hash, account_id, created_ms, last_used_ms FROM tokens ORDER BY token_hash",
                                 [&](const Query& q) {
                                     snap.tokens.push_back({q.text(0), q.integer(1), q.integer(2), q.integer(3)});
                                 });
                if (st)
                    st = eachRow(*c, std::string("SELECT ") + kDeviceColumns + ", created_ms FROM devices ORDER BY id",
                                 [&](const Query& q) { snap.devices.push_back({deviceFrom(q), q.integer(17)}); });
                if (st)
                    st = eachRow(*c,
                                 "SELECT key, failures, pending, first_ms, last_ms, pending_ms, expires_ms "
                                 "FROM login_limits ORDER BY key",
                                 [&](const Query& q) {
                                     snap.limits.push_back(
                                         {q.text(0),
                                          {static_cast<int>(q.integer(1)), static_cast<int>(q.integer(2)),
                                           q.integer(3), q.integer(4), q.integer(5), q.integer(6)}});
                                 });
                if (st)
                    st = eachRow(*c,
                                 "SELECT name, manifest, signed_ms, published_ms FROM releases WHERE staged = 0 "
                                 "ORDER BY name",
                                 [&](const Query& q) {
                                     snap.releases.push_back(
                                         {{q.text(0), q.text(1), q.integer(2), q.integer(3)}, {}});
                                 });
                for (auto& r : snap.releases) {
                    if (!st) break;
                    auto q = c->query("SELECT path, size FROM release_files WHERE release = ? ORDER BY path");
                    if (!q) return fail(q.error());
                    q->bind(r.release.name);
                    for (;;) {
                        auto row = q->step();
                        if (!row) return fail(row.error());
                        if (!*row) break;
                        r.files.push_back({q->text(0), q->integer(1)});
                    }
                }
                if (!st) return fail(st.error());
                auto key = releaseKey(*c);
                if (!key) return fail(key.error());
                snap.releaseKey = std::move(*key);
                auto served = current(*c);
                if (!served) return fail(served.error());
                snap.current = std::move(*served);
                return snap;
            },
            "BEGIN");
    }

    Status Restore(const StoreSnapshot& snap) override {
        MutexLock lk(writeMu_);
        Connection& w = *writer_;
        auto done = w.transaction<bool>([&]() -> Result<bool> {
            {
                auto q = w.query(
                    "SELECT EXISTS(SELECT 1 FROM accounts) OR EXISTS(SELECT 1 FROM invites) OR "
                    "EXISTS(SELECT 1 FROM tokens) OR EXISTS(SELECT 1 FROM devices) OR "
                    "EXISTS(SELECT 1 FROM release_key) OR EXISTS(SELECT 1 FROM releases WHERE staged = 0)");
                if (!q) return fail(q.error());
                auto row = q->step();
                if (!row) return fail(row.error());
                if (q->integer(0) != 0) return fail(ErrorKind::exists, "the store is not empty");
            }
            for (const auto& [a, created] : snap.accounts) {
                auto q = w.query(
                    "INSERT INTO accounts(id, username, password_hash, network_name, network_secret, created_ms) "
                    "VALUES(?, ?, ?, ?, ?, ?)");
                if (!q) return fail(q.error());
                auto st = q->bind(a.id).bind(a.username).bind(a.passwordHash).bind(a.networkName)
                              .bind(a.networkSecret).bind(created).run();
                if (!st) return fail(st.error());
            }
            for (const auto& i : snap.invites) {
                auto q = w.query("INSERT INTO invites(code_hash, created_ms, used_ms, used_by) VALUES(?, ?, ?, ?)");
                if (!q) return fail(q.error());
                if (auto st = q->bind(i.codeHash).bind(i.createdMs).bind(i.usedMs).bind(i.usedBy).run(); !st)
                    return fail(st.error());
            }
            for (const auto& t : snap.tokens) {
                auto q =
                    w.query("INSERT INTO tokens(token_hash, account_id, created_ms, last_used_ms) VALUES(?, ?, ?, ?)");
                if (!q) return fail(q.error());
                if (auto st = q->bind(t.tokenHash).bind(t.accountID).bind(t.createdMs).bind(t.lastUsedMs).run(); !st)
                    return fail(st.error());
            }
            for (const auto& [d, created] : snap.devices) {
                auto q = w.query(std::string("INSERT INTO devices(") + kDeviceColumns +
                                 ", created_ms) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
                if (!q) return fail(q.error());
                auto st = q->bind(d.id).bind(d.accountID).bind(d.name).bind(d.hostname).bind(d.os).bind(d.arch)
                              .bind(d.hostOctet).bind(d.reportedIP).bind(d.syncPort).bind(d.syncToken).bind(d.remoteIP)
                              .bind(d.screenW).bind(d.screenH).bind(d.apolloInstalled ? 1 : 0).bind(d.version)
                              .bind(d.lastSeenMs).bind(d.listedRev).bind(created).run();
                if (!st) return fail(st.error());
            }
            for (const auto& [key, e] : snap.limits) {
                auto q = w.query(
                    "INSERT INTO login_limits(key, failures, pending, first_ms, last_ms, pending_ms, expires_ms) "
                    "VALUES(?, ?, ?, ?, ?, ?, ?)");
                if (!q) return fail(q.error());
                auto st = q->bind(key).bind(e.failures).bind(e.pending).bind(e.firstMs).bind(e.lastMs)
                              .bind(e.pendingMs).bind(e.expiresMs).run();
                if (!st) return fail(st.error());
            }
            if (snap.releaseKey) {
                auto q = w.query("INSERT INTO release_key(slot, public_key, sealed_pem, created_ms) VALUES(1, ?, ?, ?)");
                if (!q) return fail(q.error());
                auto st = q->bind(snap.releaseKey->publicKey).bindBlob(snap.releaseKey->sealedPem)
                              .bind(snap.releaseKey->createdMs).run();
                if (!st) return fail(st.error());
            }
            for (const auto& r : snap.releases)
                if (auto st = publishStaged(w, r.release, r.files); !st) return fail(st.error());
            if (snap.current) {
                auto q = w.query("INSERT INTO release_current(slot, name, revision) VALUES(1, ?, ?)");
                if (!q) return fail(q.error());
                if (auto st = q->bind(snap.current->name).bind(snap.current->revision).run(); !st)
                    return fail(st.error());
            }
            return true;
        });
        if (!done) return fail(done.error());
        return {};
    }

    Status migrate() {
        MutexLock lk(writeMu_);
        Connection& w = *writer_;
        auto checked = [&]() -> Result<std::int64_t> {
            auto version = w.pragmaInt("PRAGMA user_version");
            if (!version) return fail(version.error());
            if (*version > kSchemaVersion)
                return fail(ErrorKind::invalidInput, "database schema version " + std::to_string(*version) +
                                                         " is newer than this program (" +
                                                         std::to_string(kSchemaVersion) + ")");
            return *version;
        };
        // A current schema needs no write (the file may be read-only).
        auto first = checked();
        if (!first) return fail(first.error());
        if (*first == kSchemaVersion) return {};
        // Otherwise the version is read again inside the write transaction:
        // of several processes opening a new hub at once (two "invite"
        // runs), one makes the schema and the others find it made.
        auto done = w.transaction<bool>([&]() -> Result<bool> {
            auto version = checked();
            if (!version) return fail(version.error());
            if (*version == kSchemaVersion) return true;
            if (*version < 1)
                if (auto st = w.exec(kSchemaV1); !st) return fail(st.error());
            if (*version < 2) {
                if (auto st = w.exec(kSchemaV2); !st) return fail(st.error());
                auto q = w.query("UPDATE tokens SET last_used_ms = ?");
                if (!q) return fail(q.error());
                if (auto st = q->bind(UnixMillis()).run(); !st) return fail(st.error());
            }
            if (*version < 3)
                if (auto st = w.exec(kSchemaV3); !st) return fail(st.error());
            if (*version < 4)
                if (auto st = w.exec(kSchemaV4); !st) return fail(st.error());
            if (*version < 5)
                if (auto st = w.exec(kSchemaV5); !st) return fail(st.error());
            std::string setVersion = "PRAGMA user_version = " + std::to_string(kSchemaVersion);
            if (auto st = w.exec(setVersion.c_str()); !st) return fail(st.error());
            return true;
        });
        if (!done) return fail(done.error());
        return {};
    }

private:
    struct TokenHolder {
        Account account;
        std::int64_t lastUsedMs = 0;
    };

    // Runs in the writer's commit: asks for a round each time the log has
    // grown by kCheckpointPages since the last ask (or since it started
    // over), as often as SQLite would checkpoint inline; past
    // kWriterCopiesPages copies the log back itself.
    static int afterCommit(void* store, sqlite3* db, const char*, int pages) {
        if (pages >= kWriterCopiesPages) {
            (void)sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            return SQLITE_OK;
        }
        static_cast<SQLiteStore*>(store)->logGrew(pages);
        return SQLITE_OK;
    }

    void logGrew(int pages) {
        {
            MutexLock lk(checkpointMu_);
            if (pages < checkpointAskedAt_) checkpointAskedAt_ = 0;  // the log started over
            if (pages - checkpointAskedAt_ < kCheckpointPages) return;
            checkpointAskedAt_ = pages;
            checkpointDue_ = true;
        }
        checkpointWake_.notify_one();
    }

    void checkpointLoop() {
        MutexLock lk(checkpointMu_);
        for (;;) {
            while (!checkpointDue_ && !stopCheckpoints_) checkpointWake_.wait(checkpointMu_);
            if (stopCheckpoints_) return;
            checkpointDue_ = false;
            lk.unlock();
            checkpointRound();
            lk.lock();
        }
    }

    // PASSIVE waits for neither readers nor the writer; what it cannot copy
    // now, a later round copies, and a failure (the file busy past the
    // time-out) loses nothing either. The log starts over only after a
    // round that copied it whole before the next commit, which commits
    // arriving during every round can prevent for good; once it is
    // kCatchUpPages long, a second round copies the little left while the
    // writers wait, so that it does not grow without end.
    void checkpointRound() {
        int logPages = 0;
        sqlite3* db = checkpointConn_->db();
        if (sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logPages, nullptr) != SQLITE_OK)
            return;
        if (logPages < kCatchUpPages) return;
        MutexLock lk(writeMu_);
        (void)sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }

    // The holder of a token not yet ended; an ended one is deleted and
    // notFound, as an unknown one.
    Result<TokenHolder> liveToken(const std::string& tokenHash, std::int64_t cutoffMs) {
        TokenHolder holder;
        {
            auto c = readers_.borrow();
            auto q = c->query(
                "SELECT a.id, a.username, a.password_hash, a.network_name, a.network_secret, t.last_used_ms "
                "FROM tokens t JOIN accounts a ON a.id = t.account_id WHERE t.token_hash = ?");
            if (!q) return fail(q.error());
            auto row = q->bind(tokenHash).step();
            if (!row) return fail(row.error());
            if (!*row) return fail(ErrorKind::notFound, "no such token");
            holder = {accountFrom(*q), q->integer(5)};
        }
        if (holder.lastUsedMs <= cutoffMs) {
            MutexLock lk(writeMu_);
            auto q = writer_->query("DELETE FROM tokens WHERE token_hash = ?");
            if (!q) return fail(q.error());
            if (auto st = q->bind(tokenHash).run(); !st) return fail(st.error());
            return fail(ErrorKind::notFound, "token ended");
        }
        return holder;
    }

    // The heartbeat's write: the token checked, the device updated, the
    // token's use recorded as UseToken records it (at most once a minute,
    // never backwards) and the listings read after it. notFound, with
    // nothing written, for an ended or unknown token as for a device its
    // account does not have.
    Result<std::vector<DeviceListing>> recordHeartbeat(const HeartbeatReport& r) {
        MutexLock lk(writeMu_);
        Connection& w = *writer_;
        return w.transaction<std::vector<DeviceListing>>([&]() -> Result<std::vector<DeviceListing>> {
            std::int64_t accountID = 0;
            {
                auto q = w.query(
                    "UPDATE devices SET listed_rev = listed_rev + ((screen_w, screen_h, apollo_installed) IS NOT "
                    "(?1, ?2, ?3)), screen_w = ?1, screen_h = ?2, apollo_installed = ?3, remote_ip = ?4, "
                    "last_seen_ms = ?5 WHERE id = ?6 AND account_id = "
                    "(SELECT account_id FROM tokens WHERE token_hash = ?7 AND last_used_ms > ?8) RETURNING account_id");
                if (!q) return fail(q.error());
                auto row = q->bind(r.screenW).bind(r.screenH).bind(r.apolloInstalled ? 1 : 0).bind(r.remoteIP)
                               .bind(r.nowMs).bind(r.deviceID).bind(r.token.hash).bind(r.token.cutoffMs).step();
                if (!row) return fail(row.error());
                if (!*row) return fail(ErrorKind::notFound, "no such device");
                accountID = q->integer(0);
            }
            auto use = w.query("UPDATE tokens SET last_used_ms = ? WHERE token_hash = ? AND last_used_ms <= ?");
            if (!use) return fail(use.error());
            if (auto done = use->bind(r.nowMs).bind(r.token.hash).bind(r.nowMs - kUseRecordedEveryMs).run(); !done)
                return fail(done.error());
            auto q = w.query("SELECT host_octet, listed_rev, last_seen_ms FROM devices WHERE account_id = ?");
            if (!q) return fail(q.error());
            q->bind(accountID);
            std::vector<DeviceListing> out;
            for (;;) {
                auto row = q->step();
                if (!row) return fail(row.error());
                if (!*row) return out;
                out.push_back({static_cast<int>(q->integer(0)), q->integer(1), q->integer(2)});
            }
        });
    }

    static Result<std::optional<StoredReleaseKey>> releaseKey(Connection& c) {
        auto q = c.query("SELECT public_key, sealed_pem, created_ms FROM release_key");
        if (!q) return fail(q.error());
        auto row = q->step();
        if (!row) return fail(row.error());
        if (!*row) return std::optional<StoredReleaseKey>();
        StoredReleaseKey key{q->text(0), "", q->integer(2)};
        q->blob(1, key.sealedPem);
        return std::optional<StoredReleaseKey>(std::move(key));
    }

    static Result<std::optional<CurrentRelease>> current(Connection& c) {
        auto q = c.query("SELECT name, revision FROM release_current");
        if (!q) return fail(q.error());
        auto row = q->step();
        if (!row) return fail(row.error());
        if (!*row) return std::optional<CurrentRelease>();
        return std::optional<CurrentRelease>(CurrentRelease{q->text(0), q->integer(1)});
    }

    // Turns the staged release of r.name into a published one with its
    // files, once its chunks are found to make every file whole.
    static Status publishStaged(Connection& w, const PublishedRelease& r, const std::vector<StoredReleaseFile>& files) {
        {
            auto q = w.query("SELECT 1 FROM releases WHERE name = ? AND staged = 1");
            if (!q) return fail(q.error());
            auto row = q->bind(r.name).step();
            if (!row) return fail(row.error());
            if (!*row) return fail(ErrorKind::notFound, "no such staged release: " + r.name);
        }
        std::int64_t chunks = 0;
        for (const auto& f : files) {
            auto q = w.query(
                "SELECT count(*), coalesce(sum(length(data)), 0), coalesce(max(idx), -1) FROM release_chunks "
                "WHERE release = ? AND path = ?");
            if (!q) return fail(q.error());
            auto row = q->bind(r.name).bind(f.path).step();
            if (!row) return fail(row.error());
            if (q->integer(0) != ReleaseChunks(f.size) || q->integer(1) != f.size ||
                q->integer(2) != ReleaseChunks(f.size) - 1)
                return fail(ErrorKind::invalidInput, "release " + r.name + ": " + f.path + " is not whole");
            chunks += q->integer(0);
            auto add = w.query("INSERT INTO release_files(release, path, size) VALUES(?, ?, ?)");
            if (!add) return fail(add.error());
            if (auto st = add->bind(r.name).bind(f.path).bind(f.size).run(); !st) return fail(st.error());
        }
        {
            auto q = w.query("SELECT count(*) FROM release_chunks WHERE release = ?");
            if (!q) return fail(q.error());
            auto row = q->bind(r.name).step();
            if (!row) return fail(row.error());
            if (q->integer(0) != chunks)
                return fail(ErrorKind::invalidInput, "release " + r.name + ": chunks of files it does not list");
        }
        auto q = w.query("UPDATE releases SET staged = 0, manifest = ?, signed_ms = ?, published_ms = ? WHERE name = ?");
        if (!q) return fail(q.error());
        return q->bind(r.manifest).bind(r.signedMs).bind(r.publishedMs).bind(r.name).run();
    }

    static Result<std::int64_t> limiterCount(Connection& c) {
        auto q = c.query("SELECT count(*) FROM login_limits");
        if (!q) return fail(q.error());
        auto row = q->step();
        if (!row) return fail(row.error());
        return q->integer(0);
    }

    // See Store::UpdateLimiterEntry.
    static Status makeLimiterRoom(Connection& c, std::int64_t nowMs, std::size_t maxKeys) {
        auto count = limiterCount(c);
        if (!count) return fail(count.error());
        if (static_cast<std::size_t>(*count) < maxKeys) return {};
        auto expired = c.query("DELETE FROM login_limits WHERE expires_ms <= ?");
        if (!expired) return fail(expired.error());
        if (auto st = expired->bind(nowMs).run(); !st) return st;
        if (static_cast<std::size_t>(*count - expired->changes()) < maxKeys) return {};
        auto oldest = c.query(
            "DELETE FROM login_limits WHERE key = "
            "(SELECT key FROM login_limits ORDER BY pending > 0, last_ms, key LIMIT 1)");
        if (!oldest) return fail(oldest.error());
        return oldest->run();
    }

    // Runs sql on c and hands each row to f.
    template <class F>
    static Status eachRow(Connection& c, const std::string& sql, F&& f) {
        auto q = c.query(sql);
        if (!q) return fail(q.error());
        for (;;) {
            auto row = q->step();
            if (!row) return fail(row.error());
            if (!*row) return {};
            f(*q);
        }
    }

    static Result<bool> inviteUnused(Connection& c, const std::string& inviteHash) {
        auto q = c.query("SELECT 1 FROM invites WHERE code_hash = ? AND used_ms IS NULL");
        if (!q) return fail(q.error());
        return q->bind(inviteHash).step();
    }

    static Result<Device> deviceByID(Connection& c, const std::string& id) {
        auto q = c.query(std::string("SELECT ") + kDeviceColumns + " FROM devices WHERE id = ?");
        if (!q) return fail(q.error());
        auto row = q->bind(id).step();
        if (!row) return fail(row.error());
        if (!*row) return fail(ErrorKind::notFound, "no such device");
        return deviceFrom(*q);
    }

    static Result<std::vector<Device>> devicesOf(Connection& c, std::int64_t accountID) {
        auto q = c.query(std::string("SELECT ") + kDeviceColumns +
                         " FROM devices WHERE account_id = ? ORDER BY created_ms, id");
        if (!q) return fail(q.error());
        q->bind(accountID);
        std::vector<Device> out;
        for (;;) {
            auto row = q->step();
            if (!row) return fail(row.error());
            if (!*row) return out;
            out.push_back(deviceFrom(*q));
        }
    }

    // The preferred octet when it is in range and free, else the lowest free
    // one; exists when the account has none left.
    static Result<int> freeOctet(Connection& c, std::int64_t accountID, int preferred) {
        auto q = c.query("SELECT host_octet FROM devices WHERE account_id = ?");
        if (!q) return fail(q.error());
        q->bind(accountID);
        std::set<int> used;
        for (;;) {
            auto row = q->step();
            if (!row) return fail(row.error());
            if (!*row) break;
            used.insert(static_cast<int>(q->integer(0)));
        }
        if (preferred >= kFirstHostOctet && preferred <= kLastHostOctet && !used.contains(preferred))
            return preferred;
        for (int o = kFirstHostOctet; o <= kLastHostOctet; ++o)
            if (!used.contains(o)) return o;
        return fail(ErrorKind::exists, "virtual network full");
    }

    Mutex writeMu_;
    std::unique_ptr<Connection> writer_ GUARDED_BY(writeMu_);
    ReaderPool readers_;
    std::unique_ptr<Connection> checkpointConn_;  // the checkpoint thread's alone
    Mutex checkpointMu_;
    std::condition_variable_any checkpointWake_;
    int checkpointAskedAt_ GUARDED_BY(checkpointMu_) = 0;  // the log's length at the last ask
    bool checkpointDue_ GUARDED_BY(checkpointMu_) = false;
    bool stopCheckpoints_ GUARDED_BY(checkpointMu_) = false;
    std::thread checkpointer_;
};

}  // namespace

Result<std::unique_ptr<Store>> OpenSQLiteStore(const std::string& path) {
    auto writer = openConnection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!writer) return fail(writer.error());
    // The file holds password hashes and network secrets: owner only. The
    // log and shared-memory files SQLite adds take the same permissions.
    ::chmod(path.c_str(), 0600);
    if (auto st = (*writer)->useWAL(); !st) return fail(st.error().wrap("open " + path));
    for (const char* pragma : {"PRAGMA synchronous = NORMAL", "PRAGMA foreign_keys = ON"})
        if (auto st = (*writer)->exec(pragma); !st) return fail(st.error().wrap("open " + path));
    auto store = std::make_unique<SQLiteStore>(std::move(*writer));
    if (auto st = store->migrate(); !st) return fail(st.error().wrap("open " + path));
    if (auto st = store->startReadersAndCheckpoints(path); !st) return fail(st.error().wrap("open " + path));
    return std::unique_ptr<Store>(std::move(store));
}

}  // namespace wendaro::hubd
