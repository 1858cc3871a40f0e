// Tests run against both stores, which must behave alike: a fixture with a
// fresh store of the kind each case names (SQLite in a temporary folder, a
// new database on the tests' PostgreSQL server).
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <memory>
#include <string>

#include "hubd/postgres_server.h"
#include "hubd/store.h"
#include "test_support.h"

namespace wendaro::hubd {

enum class StoreKind { sqlite, postgres };

inline std::string StoreKindName(const ::testing::TestParamInfo<StoreKind>& info) {
    return info.param == StoreKind::sqlite ? "SQLite" : "Postgres";
}

class StoreKindTest : public ::testing::TestWithParam<StoreKind> {
protected:
    void SetUp() override {
        if (GetParam() == StoreKind::postgres) {
            conninfo = testing::PostgresServer::shared().NewDatabase();
            ASSERT_FALSE(conninfo.empty()) << "no PostgreSQL server for the test";
        }
        store = open();
    }
    std::unique_ptr<Store> open() {
        auto s = GetParam() == StoreKind::sqlite ? OpenSQLiteStore(dir.file("hub.db")) : OpenPostgresStore(conninfo, 4);
        EXPECT_TRUE(s) << s.error().message();
        return s ? std::move(*s) : nullptr;
    }
    // Runs a statement on the database behind the store's back.
    void sql(const char* statement) {
        if (GetParam() == StoreKind::sqlite) {
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(dir.file("hub.db").c_str(), &db), SQLITE_OK);
            char* msg = nullptr;
            EXPECT_EQ(sqlite3_exec(db, statement, nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
            sqlite3_free(msg);
            sqlite3_close(db);
            return;
        }
        PGconn* c = PQconnectdb(conninfo.c_str());
        PGresult* r = PQexec(c, statement);
        EXPECT_TRUE(PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK)
            << PQerrorMessage(c);
        PQclear(r);
        PQfinish(c);
    }

    testing::TempDir dir;
    std::string conninfo;
    std::unique_ptr<Store> store;
};

}  // namespace wendaro::hubd
