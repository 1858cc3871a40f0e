// The hub's storage: invitations, accounts, login tokens, devices and the
// login limiter's counts. The
// interface is what the hub's logic needs, no more, so that a server database
// can take the place of the embedded SQLite one (OpenSQLiteStore) when one
// machine is not enough. Secrets that only have to be recognised (invitation
// codes, login tokens) arrive here already hashed; the store never sees them
// in the clear. Every operation is one transaction: it is stored whole or not
// at all. Implementations are safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace wendaro::hubd {

// Devices of an account take addresses 10.144.144.1 to 10.144.144.254.
inline constexpr int kFirstHostOctet = 1;
inline constexpr int kLastHostOctet = 254;

struct Account {
    std::int64_t id = 0;
    std::string username;
    std::string passwordHash;   // as password.h writes it
    std::string networkName;    // the account's own virtual network
    std::string networkSecret;  // handed to its devices, so kept as it is
    bool operator==(const Account&) const = default;
};

struct NewAccount {
    std::string username;
    std::string passwordHash;
    std::string networkName;
    std::string networkSecret;
};

struct Device {
    std::string id;
    std::int64_t accountID = 0;
    std::string name;
    std::string hostname;
    std::string os;
    std::string arch;
    int hostOctet = 0;         // the device's address is 10.144.144.<hostOctet>
    std::string reportedIP;    // the virtual-network address the device last reported
    int syncPort = 0;
    std::string syncToken;     // the device's peer token: its other devices need it
    std::string remoteIP;      // where the last check-in or heartbeat came from
    int screenW = 0;
    int screenH = 0;
    bool apolloInstalled = false;
    std::string version;
    std::int64_t lastSeenMs = 0;  // Unix milliseconds of the last check-in or heartbeat
    // Moves with every change of what the account's device list shows of
    // the device: its name, host name, system, architecture, peer port and
    // token, screen and Apollo. The store moves it in the write that makes
    // the change; the rest (addresses it reports, where it was seen, its
    // version) leaves it alone.
    std::int64_t listedRev = 0;
    bool operator==(const Device&) const = default;
};

// One check-in. A device id the account does not own (or none) creates a new
// device under newID; the name is taken only then (afterwards only a rename
// changes it). preferredOctet, when free in the account, becomes a new
// device's address, so that a device keeps an address it already holds.
struct CheckinReport {
    std::string deviceID;
    std::string newID;
    std::string name;
    std::string hostname;
    std::string os;
    std::string arch;
    std::string reportedIP;
    int preferredOctet = 0;
    int syncPort = 0;
    std::string syncToken;
    std::string remoteIP;
    int screenW = 0;
    int screenH = 0;
    bool apolloInstalled = false;
    std::string version;
    std::int64_t nowMs = 0;
};

// A login token as a store operation checks it along with its own work, so
// that a request needs one round trip to the database in all: its hash and
// the time at or before which a last use means that it has ended.
struct TokenKey {
    std::string hash;
    std::int64_t cutoffMs = 0;
};

struct HeartbeatReport {
    TokenKey token;  // the caller's, which names the account
    std::string deviceID;
    int screenW = 0;
    int screenH = 0;
    bool apolloInstalled = false;
    std::string remoteIP;
    std::int64_t nowMs = 0;
};

// What a heartbeat's reply is made of, per device of the account: enough to
// tell whether the device list moved, without reading the devices whole.
struct DeviceListing {
    int hostOctet = 0;  // names the device within its account, for good
    std::int64_t listedRev = 0;
    std::int64_t lastSeenMs = 0;
    bool operator==(const DeviceListing&) const = default;
};

// One key of the login limiter (limiter.h) between attempts. Kept in the
// store, so that hubs sharing a database count a key's attempts together.
struct LimiterEntry {
    int failures = 0;
    int pending = 0;             // attempts reserved and not yet told
    std::int64_t firstMs = 0;    // start of the current window
    std::int64_t lastMs = 0;     // the latest failure
    std::int64_t pendingMs = 0;  // the latest reservation
    std::int64_t expiresMs = 0;  // from then on the entry no longer counts and may go
    bool operator==(const LimiterEntry&) const = default;
};

// Changes a limiter entry: given the entry (a zero one for a key not held)
// and whether it was held, returns whether to keep it.
using LimiterUpdate = std::function<bool(LimiterEntry& entry, bool held)>;

// A store's whole content, as "wendaro-hub migrate" moves it from one store
// to another: every row with its own ids and times, so that the hub's users
// notice nothing of the move.
struct StoreSnapshot {
    struct Invite {
        std::string codeHash;
        std::int64_t createdMs = 0;
        std::optional<std::int64_t> usedMs;
        std::optional<std::int64_t> usedBy;  // the account it made
        bool operator==(const Invite&) const = default;
    };
    struct StoredAccount {
        Account account;
        std::int64_t createdMs = 0;
        bool operator==(const StoredAccount&) const = default;
    };
    struct Token {
        std::string tokenHash;
        std::int64_t accountID = 0;
        std::int64_t createdMs = 0;
        std::int64_t lastUsedMs = 0;
        bool operator==(const Token&) const = default;
    };
    struct StoredDevice {
        Device device;
        std::int64_t createdMs = 0;
        bool operator==(const StoredDevice&) const = default;
    };
    std::vector<StoredAccount> accounts;  // by id
    std::vector<Invite> invites;          // by code hash
    std::vector<Token> tokens;            // by token hash
    std::vector<StoredDevice> devices;    // by id
    bool operator==(const StoreSnapshot&) const = default;
};

class Store {
public:
    virtual ~Store() = default;

    virtual Status AddInvite(const std::string& codeHash, std::int64_t nowMs) = 0;
    // Whether the invitation exists and is unused. A registration asks this
    // before it hashes the password, so that a wrong code costs nothing.
    virtual Result<bool> InviteUnused(const std::string& inviteHash) = 0;
    // Uses the invitation and creates the account together. Fails with
    // notFound for an unknown or used invitation, exists for a taken name
    // (user names compare without regard to ASCII letter case); neither
    // leaves a trace.
    virtual Result<Account> CreateAccount(const std::string& inviteHash, const NewAccount& account,
                                          std::int64_t nowMs) = 0;
    virtual Result<Account> AccountByName(const std::string& username) = 0;  // notFound

    // Login tokens carry the time of their last use; one last used at or
    // before cutoffMs has ended.
    //
    // Adds a token, used at nowMs. Ended tokens of every account go with it,
    // so that abandoned ones do not pile up.
    virtual Status AddToken(const std::string& tokenHash, std::int64_t accountID, std::int64_t nowMs,
                            std::int64_t cutoffMs) = 0;
    // The account of a token, which counts as used at nowMs. notFound for an
    // unknown token and for an ended one, which is deleted.
    virtual Result<Account> UseToken(const std::string& tokenHash, std::int64_t nowMs, std::int64_t cutoffMs) = 0;
    // Revoking an unknown token is not an error.
    virtual Status RevokeToken(const std::string& tokenHash) = 0;
    // Ends every token of the account; returns how many there were.
    virtual Result<std::int64_t> RevokeAccountTokens(std::int64_t accountID) = 0;

    // Creates or updates the device and returns it as stored. A new device in
    // an account whose 254 addresses are taken fails with exists.
    virtual Result<Device> CheckIn(std::int64_t accountID, const CheckinReport& report) = 0;
    // The account's devices, oldest first.
    virtual Result<std::vector<Device>> Devices(std::int64_t accountID) = 0;
    virtual Result<Device> DeviceByID(const std::string& id) = 0;  // notFound
    // Records the heartbeat and the use of its token (as UseToken would),
    // and returns the listings of the account's devices as they are after
    // it, in no particular order. Fails with unauthorized for an unknown or
    // ended token (an ended one is deleted), notFound when the token's
    // account has no such device; neither records the heartbeat.
    virtual Result<std::vector<DeviceListing>> Heartbeat(const HeartbeatReport& report) = 0;
    virtual Status Rename(std::int64_t accountID, const std::string& deviceID, const std::string& name) = 0;

    // Runs update on key's limiter entry and stores the result, in one
    // transaction. A key newly kept in a table of maxKeys entries first
    // makes room: entries expired at nowMs go, then, while it is still full,
    // the one whose last failure is oldest (one with attempts under way only
    // when every entry has some).
    virtual Status UpdateLimiterEntry(const std::string& key, std::int64_t nowMs, std::size_t maxKeys,
                                      const LimiterUpdate& update) = 0;
    // How many limiter entries are held.
    virtual Result<std::int64_t> LimiterEntries() = 0;

    // Everything, read in one transaction.
    virtual Result<StoreSnapshot> Snapshot() = 0;
    // Writes a snapshot into this store, which must hold no account,
    // invitation, token or device (exists otherwise); all in one
    // transaction. Accounts created afterwards get ids above the restored ones.
    virtual Status Restore(const StoreSnapshot& snapshot) = 0;
};

// The embedded store: one SQLite file in WAL mode. Creates the file and its
// schema when missing; refuses a file whose schema is newer than this
// program knows.
Result<std::unique_ptr<Store>> OpenSQLiteStore(const std::string& path);

// The shared store: a PostgreSQL database that any number of hub processes
// use at once. conninfo is a connection string as libpq reads it
// ("postgres://…" or "key=value …"); conns bounds this process's pool of
// connections. Creates the schema in an empty database and upgrades an older
// one; refuses one newer than this program knows. A database that is down,
// read-only or too slow fails operations with unavailable within seconds.
Result<std::unique_ptr<Store>> OpenPostgresStore(const std::string& conninfo, int conns);
// conninfo fit for a log: its settings with the password masked.
std::string MaskedConnInfo(const std::string& conninfo);

}  // namespace wendaro::hubd
