// The program's one logger: lines "YYYY/MM/DD HH:MM:SS message" to standard
// error and, once a file is attached, to the log file too. Thread-safe.
// Never log a token, password or secret.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/files.h"

namespace wendaro {

class Logger {
public:
    Logger() = default;
    explicit Logger(std::optional<OutFile> file) : file_(std::move(file)) {}

    void log(std::string_view message);
    template <class... Args>
    void logf(fmt::format_string<Args...> format, Args&&... args) {
        log(fmt::format(format, std::forward<Args>(args)...));
    }
    bool hasFile() const { return file_.has_value(); }
    // Stops writing to the file and closes it.
    void closeFile();

private:
    std::mutex mu_;
    std::optional<OutFile> file_;
};

using LoggerPtr = std::shared_ptr<Logger>;

// The default logger: standard error only.
LoggerPtr defaultLogger();

}  // namespace wendaro
