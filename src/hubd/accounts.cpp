#include "hubd/accounts.h"

#include <fmt/format.h>

#include "core/hexrand.h"
#include "core/strings.h"
#include "hubd/clock.h"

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

ApiError lockedError(FailureLimiter::Clock::duration left) {
    auto minutes = std::chrono::ceil<std::chrono::minutes>(left).count();
    return ApiError{429, fmt::format("登录失败次数过多，请 {} 分钟后再试", std::max<long long>(1, minutes))};
}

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
    : store_(store), opt_(options), perUser_(options.perUser), perAddress_(options.perAddress) {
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
    if (auto st = store_.AddInvite(sha256Hex(NormalizeInviteCode(code)), UnixMillis()); !st) return fail(st.error());
    return code;
}

ApiResult<Session> Accounts::Register(const std::string& usernameIn, const std::string& password,
                                      const std::string& invite) {
    std::string username = trimSpace(usernameIn);
    if (!validUsername(username)) return refuse(400, "用户名须为 1 到 64 字节的可见字符");
    if (password.size() < kMinPassword || password.size() > kMaxPassword)
        return refuse(400, "密码长度须为 6 到 256 字节");
    std::string code = NormalizeInviteCode(invite);
    if (code.empty()) return refuse(400, "请填写邀请码");
    auto hash = HashPassword(password, opt_.scrypt);
    if (!hash) return refuse(500, kInternalError);
    NewAccount account{username, *hash, "velkaro-" + newToken().substr(0, 16), newToken().substr(0, 32)};
    auto created = store_.CreateAccount(sha256Hex(code), account, UnixMillis());
    if (!created) {
        if (created.error().is(ErrorKind::notFound)) return refuse(403, "邀请码无效或已被使用");
        if (created.error().is(ErrorKind::exists)) return refuse(409, "用户名已被占用");
        return refuse(500, kInternalError);
    }
    return issueToken(*created);
}

ApiResult<Session> Accounts::Login(const std::string& usernameIn, const std::string& password,
                                   const std::string& remoteIP, FailureLimiter::Clock::time_point now) {
    std::string username = trimSpace(usernameIn);
    if (username.empty() || password.empty()) return refuse(400, "用户名和密码不能为空");
    std::string uKey = userKey(username);
    std::string aKey = "addr:" + remoteIP;
    if (auto left = perUser_.lockedFor(uKey, now)) return std::unexpected(lockedError(*left));
    if (auto left = perAddress_.lockedFor(aKey, now)) return std::unexpected(lockedError(*left));

    auto account = store_.AccountByName(username);
    if (!account && !account.error().is(ErrorKind::notFound)) return refuse(500, kInternalError);
    auto ok = VerifyPassword(password, account ? account->passwordHash : dummyHash_);
    if (!account || !ok || !*ok) {
        perUser_.failure(uKey, now);
        perAddress_.failure(aKey, now);
        return refuse(401, "用户名或密码错误");
    }
    perUser_.success(uKey);
    return issueToken(*account);
}

ApiResult<void> Accounts::Logout(const std::string& token) {
    if (token.empty()) return refuse(401, "未登录或登录已失效");
    if (!store_.RevokeToken(sha256Hex(token))) return refuse(500, kInternalError);
    return {};
}

ApiResult<Account> Accounts::Authenticate(const std::string& token) {
    if (token.empty()) return refuse(401, "未登录或登录已失效");
    auto account = store_.AccountByToken(sha256Hex(token));
    if (!account) {
        if (account.error().is(ErrorKind::notFound)) return refuse(401, "未登录或登录已失效");
        return refuse(500, kInternalError);
    }
    return *account;
}

ApiResult<Session> Accounts::issueToken(const Account& account) {
    std::string token = newToken();
    if (!store_.AddToken(sha256Hex(token), account.id, UnixMillis())) return refuse(500, kInternalError);
    return Session{token, account};
}

}  // namespace wendaro::hubd
