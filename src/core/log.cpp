#include "core/log.h"

#include <cstdio>

#include "core/timefmt.h"

namespace wendaro {

void Logger::log(std::string_view message) {
    std::string line = logTimestamp();
    line += ' ';
    line += message;
    if (line.back() != '\n') line += '\n';
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    if (file_) (void)file_->write(line);
}

void Logger::closeFile() {
    std::lock_guard lock(mu_);
    if (file_) {
        (void)file_->close();
        file_.reset();
    }
}

LoggerPtr defaultLogger() {
    static LoggerPtr logger = std::make_shared<Logger>();
    return logger;
}

}  // namespace wendaro
