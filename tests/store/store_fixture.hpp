// Each test process gets a schema of its own on the test MariaDB (users table from sql/users.sql),
// so that cases running in parallel never see each other's rows or tables.
#pragma once

#include "../common/log_capture.hpp"
#include "../common/schema_fixture.hpp"
#include "lib/config.hpp"
#include "lib/log.hpp"
#include "store/database.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace qznn::store::testing {

using LogCapture = testlog::LogCapture;

using qznn::testdb::EnvOptions;

class StoreTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        lib::config::SetOverride("sqllog", "true");
        if (!schema_.empty()) return;
        schema_ = qznn::testdb::ProcessSchemaName("qznn_store");
        const std::string err = qznn::testdb::CreateSchema(schema_);
        qznn::testdb::DropAtExit(schema_);
        ASSERT_TRUE(err.empty()) << err;
    }

    void SetUp() override { lib::config::SetOverride("table_prefix", ""); }

    static Database& db() { return qznn::testdb::Db(); }

    // A users row with the given money columns; returns its id.
    static uint32_t addUser(uint32_t id, int status, std::string_view balance, std::string_view credits = "0",
                            std::string_view token = "") {
        lib::Error err =
            db().Exec("INSERT INTO users (id, name, status, balance, credits, token) VALUES (?,?,?,?,?,?)",
                      {id, "u" + std::to_string(id), status, balance, credits, token});
        EXPECT_FALSE(err) << err.Message();
        return id;
    }

    static inline std::string schema_;
};

}  // namespace qznn::store::testing
