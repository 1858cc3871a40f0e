// Shared fixtures for unit tests: a temporary directory and its listing, an
// environment variable set for a scope, a local time, an in-memory body reader and a
// response recorder.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/hexrand.h"
#include "net/http.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/win32/wide.h"
#endif

namespace wendaro::testing {

class TempDir {
public:
    TempDir() {
        auto base = std::filesystem::temp_directory_path();
        path_ = base / ("wendaro-test-" + hexEncode(*randomBytes(6)));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string str() const { return utf8Path(path_); }
    std::string file(const std::string& name) const { return utf8Path(path_ / fsPath(name)); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The names in a directory, sorted.
inline std::vector<std::string> listNames(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(fsPath(dir)))
        names.push_back(utf8Path(e.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
}

// The instant a local wall-clock time names (month and day from 1).
inline std::chrono::system_clock::time_point localTime(int year, int month, int day, int hour, int minute,
                                                       int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Sets (or, given null, removes) an environment variable for the life of
// the object and restores what was there before.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const char* value)
        : ScopedEnv(std::move(name), value ? std::optional<std::string>(value) : std::nullopt) {}
    ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)), old_(get(name_)) {
        set(name_, value);
    }
    ~ScopedEnv() { set(name_, old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
#ifdef _WIN32
    static std::optional<std::string> get(const std::string& name) {
        const std::wstring wname = platform::win32::Widen(name);
        DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
        if (n == 0) return std::nullopt;
        std::wstring value(n, L'\0');
        value.resize(GetEnvironmentVariableW(wname.c_str(), value.data(), n));
        return platform::win32::Narrow(value);
    }
    static void set(const std::string& name, const std::optional<std::string>& value) {
        SetEnvironmentVariableW(platform::win32::Widen(name).c_str(),
                                value ? platform::win32::Widen(*value).c_str() : nullptr);
    }
#else
    static std::optional<std::string> get(const std::string& name) {
        const char* value = std::getenv(name.c_str());
        return value ? std::optional<std::string>(value) : std::nullopt;
    }
    static void set(const std::string& name, const std::optional<std::string>& value) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
#endif

    std::string name_;
    std::optional<std::string> old_;
};

// Serves a string in chunks of at most `chunk` bytes; fails with `error`
// after `failAfter` bytes when failAfter >= 0.
class StringBody : public net::BodyReader {
public:
    explicit StringBody(std::string data, std::size_t chunk = 1 << 16, long failAfter = -1, std::string error = "")
        : data_(std::move(data)), chunk_(chunk), failAfter_(failAfter), error_(std::move(error)) {}
    Result<std::size_t> read(char* buf, std::size_t n) override {
        if (failAfter_ >= 0 && pos_ >= static_cast<std::size_t>(failAfter_)) return fail(error_);
        std::size_t limit = failAfter_ >= 0 ? static_cast<std::size_t>(failAfter_) : data_.size();
        std::size_t k = std::min({n, chunk_, limit - pos_});
        data_.copy(buf, k, pos_);
        pos_ += k;
        return k;
    }
private:
    std::string data_;
    std::size_t chunk_;
    long failAfter_;
    std::string error_;
    std::size_t pos_ = 0;
};

class RecordingWriter : public net::ResponseWriter {
public:
    net::Headers& header() override { return headers; }
    void writeHeader(int s) override {
        if (!written) status = s, written = true;
    }
    Status write(std::string_view data) override {
        writeHeader(200);
        body.append(data);
        return {};
    }
    Status flush() override { return {}; }
    bool headerWritten() const override { return written; }

    net::Headers headers;
    int status = 0;
    bool written = false;
    std::string body;
};

// Waits up to `limit` for cond to hold.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

}  // namespace wendaro::testing
