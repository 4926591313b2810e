// Each test process gets a schema of its own on the test MariaDB (users table from sql/users.sql),
// so that cases running in parallel never see each other's rows or tables.
#pragma once

#include "lib/config.hpp"
#include "lib/log.hpp"
#include "store/database.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace qznn::store::testing {

// Every log line written while alive.
class LogCapture {
public:
    LogCapture() {
        log::SetHook([this](log::Level level, std::string_view line) {
            std::lock_guard lock(mu_);
            lines_.push_back({level, std::string(line)});
        });
    }
    ~LogCapture() { log::SetHook({}); }
    std::vector<std::string> Containing(std::string_view text) {
        std::lock_guard lock(mu_);
        std::vector<std::string> out;
        for (auto& [level, line] : lines_)
            if (line.find(text) != std::string::npos) out.push_back(line);
        return out;
    }

private:
    std::mutex mu_;
    std::vector<std::pair<log::Level, std::string>> lines_;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline ConnectOptions envOptions(std::string name) {
    return ConnectOptions{config::GetString("db.username"), config::GetString("db.password"),
                          config::GetString("db.addr"), std::move(name)};
}

class StoreTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        config::SetOverride("sqllog", "true");
        if (!schema_.empty()) return;
        ASSERT_FALSE(config::GetString("db.addr").empty())
            << "WEB_DB_ADDR and the other WEB_DB_* variables must point at the test MariaDB (scripts/devstack)";
        std::random_device rd;
        schema_ = "qznn_store_" + std::to_string(::getpid()) + "_" + std::to_string(rd() % 100000);
        Database admin(envOptions(config::GetString("db.name")));
        ASSERT_FALSE(admin.Open());
        ASSERT_FALSE(admin.Exec("CREATE DATABASE " + QuoteIdent(schema_) + " CHARACTER SET utf8mb4", {}));
        config::SetOverride("db.name", schema_);
        InitDB();
        std::string ddl = readFile(std::string(QZNN_SOURCE_DIR) + "/sql/users.sql");
        while (!ddl.empty() && (ddl.back() == ';' || std::isspace(static_cast<unsigned char>(ddl.back())))) ddl.pop_back();
        ASSERT_FALSE(Database::Self().Exec(ddl, {}));
    }

    // Registered once: the schema goes when the process ends, whichever suites ran.
    static void dropSchema() {
        if (schema_.empty()) return;
        Database admin(envOptions(""));
        if (!admin.Open()) admin.Exec("DROP DATABASE IF EXISTS " + QuoteIdent(schema_), {});
    }

    void SetUp() override {
        static std::once_flag once;
        std::call_once(once, [] { std::atexit(dropSchema); });
        config::SetOverride("table_prefix", "");
    }

    static Database& db() { return Database::Self(); }

    // A users row with the given money columns; returns its id.
    static uint32_t addUser(uint32_t id, int status, std::string_view balance, std::string_view credits = "0",
                            std::string_view token = "") {
        Error err = db().Exec(
            "INSERT INTO users (id, name, status, balance, credits, token) VALUES (?,?,?,?,?,?)",
            {id, "u" + std::to_string(id), status, balance, credits, token});
        EXPECT_FALSE(err) << err.Message();
        return id;
    }

    static inline std::string schema_;
};

}  // namespace qznn::store::testing
