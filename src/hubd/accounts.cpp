#include "hubd/accounts.h"

#include <fmt/format.h>

#include "core/hexrand.h"
#include "core/strings.h"

namespace wendaro::hubd {

namespace {

constexpr std::size_t kMaxUsername = 64;
constexpr std::size_t kMinPassword = 6;
constexpr std::size_t kMaxPassword = 256;
// 20 characters from a 32-letter alphabet: 100 bits, far beyond guessing.
constexpr std::size_t kInviteChars = 20;
constexpr std::string_view kInviteAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

bool validUsername(const std::string& name) {
    if (name.empty() || name.size() > kMaxUsername || !validUTF8(name)) return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

std::string userKey(const std::string& username) { return "user:" + toLowerASCII(username); }

Error refusedError(const FailureLimiter::Refusal& refusal) {
    if (refusal.error) return storeFailure(*refusal.error);
    auto minutes = std::chrono::ceil<std::chrono::minutes>(refusal.left).count();
    return Error(ErrorKind::limited,
                 fmt::format("登录失败次数过多，请 {} 分钟后再试", std::max<long long>(1, minutes)));
}

Error inviteRefused() { return Error(ErrorKind::permission, "邀请码无效或已被使用"); }
// No hashing slot came free within the wait.
Error busyError() { return Error(ErrorKind::deadline, "服务器繁忙，请稍后再试"); }

}  // namespace

std::string NormalizeInviteCode(std::string_view code) {
    std::string out;
    for (char c : code) {
        if (c == '-' || c == ' ' || c == '\t') continue;
        out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
    }
    return out;
}

Accounts::Accounts(Store& store, AccountOptions options)
    : store_(store), opt_(std::move(options)), perAddress_(store, opt_.perAddress),
      perNameAtAddress_(store, opt_.perNameAtAddress), hashSlots_(opt_.hashSlots) {
    dummyHash_ = HashPassword(newToken(), opt_.scrypt).value_or("");
}

Result<std::string> Accounts::CreateInvite() {
    auto bytes = randomBytes(kInviteChars);
    if (!bytes) return fail(bytes.error());
    std::string code;
    for (std::size_t i = 0; i < kInviteChars; ++i) {
        if (i > 0 && i % 5 == 0) code.push_back('-');
        code.push_back(kInviteAlphabet[static_cast<unsigned char>((*bytes)[i]) % kInviteAlphabet.size()]);
    }
    if (auto st = store_.AddInvite(sha256Hex(NormalizeInviteCode(code)), now()); !st) return fail(st.error());
    return code;
}

Result<Session> Accounts::Register(const proto::HubRegisterRequest& request) {
    const std::string username = trimSpace(request.username);
    const std::string& password = request.password;
    if (!validUsername(username)) return fail(ErrorKind::invalidInput, "用户名须为 1 到 64 字节的可见字符");
    if (password.size() < kMinPassword || password.size() > kMaxPassword)
        return fail(ErrorKind::invalidInput, "密码长度须为 6 到 256 字节");
    std::string code = NormalizeInviteCode(request.inviteCode);
    if (code.empty()) return fail(ErrorKind::invalidInput, "请填写邀请码");
    std::string codeHash = sha256Hex(code);
    // The code first: a wrong one must not cost a password hash.
    auto open = store_.InviteUnused(codeHash);
    if (!open) return fail(storeFailure(open.error()));
    if (!*open) return fail(inviteRefused());
    auto hash = hashSlots_.run(opt_.hashWait, [&] { return HashPassword(password, opt_.scrypt); });
    if (!hash) return fail(hash.error().is(ErrorKind::deadline) ? busyError() : internalError());
    NewAccount account{username, *hash, "velkaro-" + newToken().substr(0, 16), newToken().substr(0, 32)};
    // Checked again with the account's creation: another registration may
    // have used the code in the meantime.
    auto created = store_.CreateAccount(codeHash, account, now());
    if (!created) {
        if (created.error().is(ErrorKind::notFound)) return fail(inviteRefused());
        if (created.error().is(ErrorKind::exists)) return fail(ErrorKind::exists, "用户名已被占用");
        return fail(storeFailure(created.error()));
    }
    return issueToken(*created);
}

Result<Session> Accounts::Login(const proto::HubLoginRequest& request, const std::string& remoteIP,
                                FailureLimiter::Clock::time_point now) {
    const std::string username = trimSpace(request.username);
    const std::string& password = request.password;
    if (username.empty() || password.empty()) return fail(ErrorKind::invalidInput, "用户名和密码不能为空");
    auto fromAddress = perAddress_.reserve("addr:" + remoteIP, now);
    if (!fromAddress) return fail(refusedError(fromAddress.error()));
    auto forName = perNameAtAddress_.reserve(userKey(username) + "@" + remoteIP, now);
    if (!forName) return fail(refusedError(forName.error()));

    auto account = store_.AccountByName(username);
    if (!account && !account.error().is(ErrorKind::notFound)) return fail(storeFailure(account.error()));
    auto ok = hashSlots_.run(opt_.hashWait,
                             [&] { return VerifyPassword(password, account ? account->passwordHash : dummyHash_); });
    if (!ok && ok.error().is(ErrorKind::deadline)) return fail(busyError());
    if (!account || !ok || !*ok) {
        fromAddress->failed(now);
        forName->failed(now);
        return fail(ErrorKind::unauthorized, "用户名或密码错误");
    }
    // The address keeps its count: logging into an account of one's own
    // between guesses must not reset it.
    forName->succeeded();
    return issueToken(*account);
}

Status Accounts::Logout(const std::string& token) {
    if (token.empty()) return fail(ErrorKind::unauthorized, kNotSignedIn);
    if (auto st = store_.RevokeToken(sha256Hex(token)); !st) return fail(storeFailure(st.error()));
    return {};
}

namespace {

// A token's account as the store found it, or the refusal of a caller not
// signed in.
Result<Account> signedIn(Result<Account> account) {
    if (account) return account;
    if (account.error().is(ErrorKind::notFound)) return fail(ErrorKind::unauthorized, kNotSignedIn);
    return fail(storeFailure(account.error()));
}

}  // namespace

Result<Account> Accounts::Authenticate(const std::string& token) {
    if (token.empty()) return fail(ErrorKind::unauthorized, kNotSignedIn);
    std::int64_t t = now();
    return signedIn(store_.UseToken(sha256Hex(token), t, tokenCutoff(t)));
}

Result<TokenKey> Accounts::KeyOf(const std::string& token) const {
    if (token.empty()) return fail(ErrorKind::unauthorized, kNotSignedIn);
    return TokenKey{sha256Hex(token), tokenCutoff(now())};
}

Result<std::int64_t> Accounts::RevokeAll(const std::string& usernameIn) {
    std::string username = trimSpace(usernameIn);
    auto account = store_.AccountByName(username);
    if (!account) {
        if (account.error().is(ErrorKind::notFound)) return fail(ErrorKind::notFound, "no user named " + username);
        return fail(account.error());
    }
    return store_.RevokeAccountTokens(account->id);
}

Result<Session> Accounts::issueToken(const Account& account) {
    std::string token = newToken();
    std::int64_t t = now();
    if (auto st = store_.AddToken(sha256Hex(token), account.id, t, tokenCutoff(t)); !st)
        return fail(storeFailure(st.error()));
    return Session{token, account};
}

}  // namespace wendaro::hubd
