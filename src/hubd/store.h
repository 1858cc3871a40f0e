// The hub's storage: invitations, accounts, login tokens, devices, the
// login limiter's counts, the releases published with "wendaro-hub release"
// (their manifests and files) and the key that signs them. The interface is what the hub's logic needs, no more, so that a server database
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
#include <string_view>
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

// The release signing key as the store keeps it: the private key's PEM text
// sealed under the hubs' release secret (release_key.h), beside its public
// half in the clear, which anyone may have.
struct StoredReleaseKey {
    std::string publicKey;   // base64
    std::string sealedPem;   // bytes
    std::int64_t createdMs = 0;
    bool operator==(const StoredReleaseKey&) const = default;
};

// A release's files are kept in chunks of this size (the last one of a file
// shorter, an empty file none), so that neither publishing nor a download
// ever holds more than one of them.
inline constexpr std::int64_t kReleaseChunkBytes = 1 << 20;

// How many chunks a file of `size` bytes takes.
inline std::int64_t ReleaseChunks(std::int64_t size) { return (size + kReleaseChunkBytes - 1) / kReleaseChunkBytes; }

// One file of a published release.
struct StoredReleaseFile {
    std::string path;  // as the manifest names it
    std::int64_t size = 0;
    bool operator==(const StoredReleaseFile&) const = default;
};

// A published release. Its name is the publisher's and sorts in publishing
// order; its manifest is the "desktop" object as it is served (signed).
struct PublishedRelease {
    std::string name;
    std::string manifest;        // JSON text
    std::int64_t signedMs = 0;   // its "signed_at"
    std::int64_t publishedMs = 0;
    bool operator==(const PublishedRelease&) const = default;
};

// Which release is served: the name and a number that changes with every
// switch and every new signature, so that a reader that has the manifest of
// a revision need not read it again.
struct CurrentRelease {
    std::string name;
    std::int64_t revision = 0;
    bool operator==(const CurrentRelease&) const = default;
};

// A file of a published release as a download needs it.
struct ReleaseFileAt {
    std::int64_t size = 0;
    std::int64_t publishedMs = 0;  // the release's
};

// A staged release untouched for this long belongs to a publisher that died;
// the next one to stage clears it away.
inline constexpr std::int64_t kStagedReleaseExpiryMs = 10 * 60 * 1000;

// A store's whole content, as "wendaro-hub migrate" moves it from one store
// to another: every row with its own ids and times, so that the hub's users
// notice nothing of the move. The releases' files are not in it (they could
// not all be held in memory): CopyStore streams them chunk by chunk.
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
    struct Limit {
        std::string key;
        LimiterEntry entry;
        bool operator==(const Limit&) const = default;
    };
    struct Release {
        PublishedRelease release;
        std::vector<StoredReleaseFile> files;  // by path
        bool operator==(const Release&) const = default;
    };
    std::vector<StoredAccount> accounts;  // by id
    std::vector<Invite> invites;          // by code hash
    std::vector<Token> tokens;            // by token hash
    std::vector<StoredDevice> devices;    // by id
    std::vector<Limit> limits;            // by key
    std::optional<StoredReleaseKey> releaseKey;
    std::vector<Release> releases;        // published ones, by name
    std::optional<CurrentRelease> current;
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

    // The release key, stored once: exists when the store holds one
    // already, which stays as it is.
    virtual Status AddReleaseKey(const StoredReleaseKey& key) = 0;
    // The release key; none before AddReleaseKey.
    virtual Result<std::optional<StoredReleaseKey>> ReleaseKey() = 0;

    // Releases are written while staged, where no reader sees them, and
    // then made current in one transaction (SwitchRelease), so that readers
    // see the old release whole or the new one whole. The release replaced
    // stays, so that downloads begun under its manifest can finish; those
    // before it go with the switch.
    //
    // The release served; none when nothing was published.
    virtual Result<std::optional<CurrentRelease>> Current() = 0;
    // A published release; notFound for an unknown or staged one.
    virtual Result<PublishedRelease> Release(const std::string& name) = 0;
    // A file of a published release; notFound when it has none of that path.
    virtual Result<ReleaseFileAt> ReleaseFile(const std::string& release, const std::string& path) = 0;
    // Reads bytes of a published release's file from `offset` into buf: n of
    // them, or fewer where the chunk holding offset ends, as no read spans two
    // chunks; returns how many. notFound when there is no such chunk, as when
    // the release was removed meanwhile.
    virtual Result<std::size_t> ReadReleaseFile(const std::string& release, const std::string& path,
                                                std::int64_t offset, char* buf, std::size_t n) = 0;
    // Begins staging a release of a new name, first clearing staged releases
    // untouched for kStagedReleaseExpiryMs. exists when a published release
    // has the name; a staged one of the name starts over empty.
    virtual Status StageRelease(const std::string& name, std::int64_t nowMs) = 0;
    // Writes chunk `index` of a staged release's file (at most
    // kReleaseChunkBytes); notFound when no such release is staged.
    virtual Status AddReleaseChunk(const std::string& release, const std::string& path, std::int64_t index,
                                   std::string_view data, std::int64_t nowMs) = 0;
    // Publishes the staged release of release.name with its files and makes
    // it current, all in one transaction; returns the release it replaced.
    // notFound when no such release is staged; invalidInput when a file's
    // chunks do not make its size; exists, with onlyFirst, when a release is
    // current already. Nothing changes on a failure.
    virtual Result<std::optional<std::string>> SwitchRelease(const PublishedRelease& release,
                                                             const std::vector<StoredReleaseFile>& files,
                                                             bool onlyFirst) = 0;
    // Removes a staged release and its chunks; nothing when there is none.
    virtual Status DropStagedRelease(const std::string& name) = 0;
    // Replaces the manifest of the current release with one signed anew at
    // signedMs, only while `seen` is still current and its signature older:
    // false, with nothing changed, when another hub published or signed
    // meanwhile. Moves the revision on.
    virtual Result<bool> ResignRelease(const CurrentRelease& seen, const std::string& manifest,
                                       std::int64_t signedMs) = 0;

    // Everything but the releases' files, read in one transaction.
    virtual Result<StoreSnapshot> Snapshot() = 0;
    // Writes a snapshot into this store, which must hold no account,
    // invitation, token, device, release key or published release (exists
    // otherwise); all in one transaction. The snapshot's releases must have
    // been staged here under their names with all their chunks (CopyStore
    // does that), as SwitchRelease checks. Accounts created afterwards get
    // ids above the restored ones.
    virtual Status Restore(const StoreSnapshot& snapshot) = 0;
};

// What CopyStore copied.
struct CopyCounts {
    StoreSnapshot snapshot;
    std::int64_t chunks = 0;
};

// Copies everything from one store into another, empty one: the releases'
// files chunk by chunk into staged releases, then the snapshot in one
// transaction. A failure leaves the target without any of it, apart from
// staged chunks that the next copy or publish clears.
Result<CopyCounts> CopyStore(Store& from, Store& to, std::int64_t nowMs);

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
