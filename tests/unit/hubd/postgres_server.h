// A PostgreSQL server for the tests of this process, started on first use by
// tests/fixtures/postgres-server on a Unix socket in a temporary folder and
// stopped at exit. Each caller of NewDatabase gets an empty database of its
// own on it.
#pragma once

#include <libpq-fe.h>

#include <cstdio>
#include <optional>
#include <string>

#include "test_support.h"

namespace wendaro::testing {

class PostgresServer {
public:
    static PostgresServer& shared() {
        static PostgresServer server;
        return server;
    }

    // The connection string of a new, empty database; empty when the
    // server could not be started (the reason went to stderr).
    std::string NewDatabase() {
        if (conninfo_.empty()) return {};
        std::string name = "test" + std::to_string(++databases_);
        PGconn* c = PQconnectdb(conninfo_.c_str());
        PGresult* r = PQexec(c, ("CREATE DATABASE " + name).c_str());
        bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        if (!ok) std::fprintf(stderr, "create database: %s", PQerrorMessage(c));
        PQclear(r);
        PQfinish(c);
        return ok ? conninfo_ + " dbname=" + name : std::string();
    }

    bool Stop() { return run("stop").has_value(); }
    bool Start() { return run("start").has_value(); }
    // Stops and resumes the server's processes, which keep their sockets.
    bool Freeze() { return run("freeze").has_value(); }
    bool Thaw() { return run("thaw").has_value(); }

private:
    PostgresServer() {
        if (auto out = run("start")) conninfo_ = *out;
    }
    ~PostgresServer() {
        if (!conninfo_.empty()) (void)run("stop");
    }

    // The script's first line of output, without its end of line.
    std::optional<std::string> run(const std::string& command) {
        std::string line = std::string(WENDARO_SOURCE_DIR) + "/tests/fixtures/postgres-server " + command + " '" +
                           dir_.str() + "'";
        FILE* p = ::popen(line.c_str(), "r");
        if (!p) return std::nullopt;
        std::string out;
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        if (::pclose(p) != 0) return std::nullopt;
        if (auto nl = out.find('\n'); nl != std::string::npos) out.resize(nl);
        return out;
    }

    TempDir dir_;
    std::string conninfo_;
    int databases_ = 0;
};

}  // namespace wendaro::testing
