// Accounts: invitation codes, registration, login with a failure limiter,
// bearer tokens and logout. Tokens are 256 random bits handed to the client
// once and stored only as their SHA-256; they stay valid until logout.
// Passwords are stored as scrypt hashes (password.h). Thread-safe.
#pragma once

#include <chrono>
#include <string>

#include "hubd/api.h"
#include "hubd/limiter.h"
#include "hubd/password.h"
#include "hubd/store.h"

namespace wendaro::hubd {

struct AccountOptions {
    // Five wrong passwords for one user name within 15 minutes lock that name
    // for 15 minutes; twenty from one client address lock the address, so
    // that trying many names from one place is slowed as well.
    FailureLimiter::Rule perUser{5, std::chrono::minutes(15), std::chrono::minutes(15)};
    FailureLimiter::Rule perAddress{20, std::chrono::minutes(15), std::chrono::minutes(15)};
    ScryptParams scrypt{};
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
    ApiResult<Session> Register(const std::string& username, const std::string& password, const std::string& invite);
    ApiResult<Session> Login(const std::string& username, const std::string& password, const std::string& remoteIP,
                             FailureLimiter::Clock::time_point now = FailureLimiter::Clock::now());
    ApiResult<void> Logout(const std::string& token);
    // The account a bearer token belongs to; 401 for an unknown or revoked one.
    ApiResult<Account> Authenticate(const std::string& token);

private:
    ApiResult<Session> issueToken(const Account& account);

    Store& store_;
    AccountOptions opt_;
    FailureLimiter perUser_;
    FailureLimiter perAddress_;
    std::string dummyHash_;  // verified against for unknown names, so timing tells nothing
};

}  // namespace wendaro::hubd
