// Accounts: invitation codes, registration, login with a failure limiter,
// bearer tokens and logout. Tokens are 256 random bits handed to the client
// once and stored only as their SHA-256; they last until logout, a revoke of
// the whole account, or tokenIdle without use. Passwords are stored as
// scrypt hashes (password.h), at most hashSlots of them computed at once.
// Refusals are Errors of the kinds named below (see api.h). Thread-safe.
#pragma once

#include <chrono>
#include <string>

#include "hubd/api.h"
#include "hubd/clock.h"
#include "hubd/limiter.h"
#include "hubd/password.h"
#include "hubd/store.h"
#include "proto/hub_api.h"

namespace wendaro::hubd {

struct AccountOptions {
    // Twenty wrong passwords from one client address within 15 minutes
    // refuse that address for 15 minutes, whatever names it tries; five for
    // one name refuse that name, again only at that address. Nothing locks a
    // name everywhere, so that an attacker cannot keep its owner out.
    FailureLimiter::Rule perAddress{20, std::chrono::minutes(15), std::chrono::minutes(15)};
    FailureLimiter::Rule perNameAtAddress{5, std::chrono::minutes(15), std::chrono::minutes(15)};
    ScryptParams scrypt{};
    unsigned hashSlots = DefaultHashSlots();
    // How long a registration or login waits for a hashing slot before it
    // is refused as busy.
    std::chrono::milliseconds hashWait{10000};
    // A token unused this long has ended; every use starts it afresh.
    std::chrono::milliseconds tokenIdle = std::chrono::days(90);
    MillisClock nowMs;
};

struct Session {
    std::string token;
    Account account;
};

// Invitation codes are typed by people: upper-case letters and digits
// without look-alikes, in groups of five ("K7QX2-..."). Before hashing, case,
// spaces and dashes are dropped, so a code typed loosely still matches.
std::string NormalizeInviteCode(std::string_view code);

class Accounts {
public:
    explicit Accounts(Store& store, AccountOptions options = {});

    // Creates and stores a new invitation code; returns it for printing.
    Result<std::string> CreateInvite();
    // Refused: invalidInput for a bad name, password or missing code,
    // permission for an unknown or used code, exists for a taken name,
    // deadline when no hashing slot came free in time.
    Result<Session> Register(const proto::HubRegisterRequest& request);
    // Refused: invalidInput for a blank name or password, limited while the
    // address or the name at it is locked out, unauthorized for a wrong
    // name or password, deadline when no hashing slot came free in time.
    Result<Session> Login(const proto::HubLoginRequest& request, const std::string& remoteIP,
                          FailureLimiter::Clock::time_point now = FailureLimiter::Clock::now());
    // unauthorized without a token.
    Status Logout(const std::string& token);
    // The account a bearer token belongs to, marking the token used;
    // unauthorized for an unknown, revoked or expired one.
    Result<Account> Authenticate(const std::string& token);
    // The key of a bearer token for a store operation that checks it along
    // with its own work and records its use (a heartbeat: one round trip to
    // the database in all); unauthorized without a token.
    Result<TokenKey> KeyOf(const std::string& token) const;
    // Ends every token of the account; returns how many there were, or
    // notFound for an unknown user name.
    Result<std::int64_t> RevokeAll(const std::string& username);

private:
    Result<Session> issueToken(const Account& account);
    std::int64_t now() const { return NowMillis(opt_.nowMs); }
    // Tokens last used at or before this have ended.
    std::int64_t tokenCutoff(std::int64_t nowMs) const { return nowMs - opt_.tokenIdle.count(); }

    Store& store_;
    AccountOptions opt_;
    FailureLimiter perAddress_;
    FailureLimiter perNameAtAddress_;
    HashSlots hashSlots_;
    std::string dummyHash_;  // verified against for unknown names, so timing tells nothing
};

}  // namespace wendaro::hubd
