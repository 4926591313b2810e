// A schema on the test MariaDB that only this process uses, with the platform's users table
// (sql/users.sql), so that programs running in parallel never see each other's rows or tables.
// Shared by the test fixtures and the benchmarks.
#pragma once

#include "lib/config.hpp"
#include "store/database.hpp"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace qznn::testdb {

// The WEB_DB_* connection settings, on database `name` ("" for none).
inline store::ConnectOptions EnvOptions(std::string name) {
    return store::ConnectOptions{lib::config::GetString("db.username"), lib::config::GetString("db.password"),
                                 lib::config::GetString("db.addr"), std::move(name)};
}

// The process's handle on the schema CreateSchema made (tests and benchmarks open one each;
// never destroyed: server threads of a test may still use it while the process exits).
inline std::unique_ptr<store::Database>& processDb() {
    static auto* db = new std::unique_ptr<store::Database>();
    return *db;
}
inline store::Database& Db() {
    return *processDb();
}

// A name no other process picks: "<prefix>_<pid>_<random>".
inline std::string ProcessSchemaName(std::string_view prefix) {
    std::random_device rd;
    return std::string(prefix) + "_" + std::to_string(::getpid()) + "_" + std::to_string(rd() % 100000);
}

// Creates schema `name` (replacing one of that name when `replace`), makes it the process's
// database (db.name and the handle Db()) and adds the users table. Returns what failed,
// empty when nothing did.
inline std::string CreateSchema(const std::string& name, bool replace = false) {
    if (lib::config::GetString("db.addr").empty())
        return "WEB_DB_* must point at the test MariaDB (scripts/devstack)";
    {
        store::Database admin(EnvOptions(lib::config::GetString("db.name")));
        if (lib::Error e = admin.Open()) return "cannot reach the test database: " + e.Message();
        if (replace) {
            if (lib::Error e = admin.Exec("DROP DATABASE IF EXISTS " + store::QuoteIdent(name), {}))
                return "drop schema: " + e.Message();
        }
        if (lib::Error e =
                admin.Exec("CREATE DATABASE " + store::QuoteIdent(name) + " CHARACTER SET utf8mb4", {}))
            return "create schema: " + e.Message();
    }
    lib::config::SetOverride("db.name", name);
    // A handle replaced (a schema made again) is kept: engines made on it may still use it.
    if (processDb()) {
        [[maybe_unused]] store::Database* kept = processDb().release();
    }
    processDb() = store::InitDB();
    std::ifstream in(std::string(QZNN_SOURCE_DIR) + "/sql/users.sql");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string ddl = ss.str();
    // Exec takes the statement without the file's closing ';'.
    while (!ddl.empty() && (ddl.back() == ';' || std::isspace(static_cast<unsigned char>(ddl.back()))))
        ddl.pop_back();
    if (lib::Error e = Db().Exec(ddl, {})) return "users table: " + e.Message();
    return {};
}

// Drops the schema when the process ends, whichever tests ran. Call it after CreateSchema: the
// configuration and the database layer must be set up before the handler is registered, so that
// they outlive it.
inline void DropAtExit(const std::string& name) {
    static std::mutex mu;
    static std::vector<std::string>* names = new std::vector<std::string>();
    std::lock_guard lock(mu);
    if (names->empty()) {
        std::atexit([] {
            store::Database admin(EnvOptions(""));
            if (admin.Open()) return;
            for (const auto& n : *names) admin.Exec("DROP DATABASE IF EXISTS " + store::QuoteIdent(n), {});
        });
    }
    names->push_back(name);
}

}  // namespace qznn::testdb
