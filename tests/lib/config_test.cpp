/*
 * Checks how configuration values are found, converted and dumped: an override beats a WEB_*
 * environment variable, which beats the YAML file. The fixture gives each test a temporary tree
 * holding the two search directories, and its helpers write files, set variables and load. A table
 * of cases drives one parameterised test that sets up the sources, loads, then reads one key
 * through one getter. Separate tests cover late environment changes, refused files and the masked
 * dump. Environment, overrides and loaded values belong to the whole process, so the fixture
 * resets them around each test.
 */
#include "lib/config.hpp"

#include "../common/param_name.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

// POSIX leaves this array for the program to declare; SetUp walks it up to its closing null
// pointer.
extern char** environ;

namespace qznn::lib::config {
namespace {
namespace fs = std::filesystem;

// Each test starts with no WEB_* variable (the test runner exports some), no overrides and an
// empty directory tree of its own.
class ConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Names are gathered first and unset afterwards, because unsetenv may shift the entries of
        // environ while the loop is still walking them.
        std::vector<std::string> names;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry(*e);
            // rfind from position 0 is a prefix test, and the cut at '=' keeps the name:
            // "WEB_DB_ADDR=env" yields "WEB_DB_ADDR".
            if (entry.rfind("WEB_", 0) == 0) names.push_back(entry.substr(0, entry.find('=')));
        }
        for (const auto& n : names) unsetenv(n.c_str());
        ClearOverrides();
        // Loads an empty text so that values from an earlier test's file are not found by this
        // one.
        LoadText("");
        // The process id keeps test processes running at the same time out of each other's trees;
        // the removal below clears what an earlier process with the same id may have left.
        root_ = fs::temp_directory_path() / ("config_test." + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override {
        // A name set twice is listed twice, which does no harm: unsetting an absent variable
        // succeeds.
        for (const auto& n : setEnv_) unsetenv(n.c_str());
        ClearOverrides();
        fs::remove_all(root_);
    }
    void write(const std::string& rel, const std::string& text) {
        fs::path p = root_ / rel;
        fs::create_directories(p.parent_path());
        // The temporary stream is flushed and closed at the end of this statement, so a load()
        // that follows reads the full text. An existing file is truncated, which lets one test
        // rewrite the same path.
        std::ofstream(p) << text;
    }
    void env(const std::string& name, const std::string& value) {
        // The final 1 overwrites a value already present. An empty value leaves the variable
        // defined but empty, a state the table tests separately from unset.
        setenv(name.c_str(), value.c_str(), 1);
        setEnv_.push_back(name);
    }
    // The error's text, empty on success.
    std::string load() {
        // The order of the directories matters: conf is searched before configs/qznn.
        return Load({(root_ / "conf").string(), (root_ / "configs/qznn").string()}).Message();
    }

    fs::path root_;
    std::vector<std::string> setEnv_;
};

struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // path under the root -> text
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> overrides;
    const char* key;
    char type;  // 's' text, 'b' boolean, 'i' integer, '3' 32-bit integer
    // The value as text, whatever the getter: booleans are written "1" or "0", integers in
    // decimal.
    const char* want;
};

// GoogleTest finds this through the argument's namespace and prints a case by its name instead of
// its raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// clang-format off
const std::vector<Case> kCases = {
    {"conf wins over configs/qznn",
     {{"conf/config.yaml", "db: {addr: conf}"}, {"configs/qznn/config.yaml", "db: {addr: configs}"}},
     {}, {}, "db.addr", 's', "conf"},
    {"configs/qznn when conf has none", {{"configs/qznn/config.yml", "db: {addr: second}"}}, {}, {}, "db.addr", 's',
     "second"},
    {"any usual extension is parsed as YAML", {{"conf/config.json", "name: yaml-in-json"}}, {}, {}, "name", 's',
     "yaml-in-json"},
    {"an extension wins over the bare name", {{"conf/config", "v: bare"}, {"conf/config.yml", "v: ext"}}, {}, {}, "v",
     's', "ext"},
    {"bare name when no extension matches", {{"conf/config", "v: bare"}, {"conf/other.yaml", "v: x"}}, {}, {}, "v",
     's', "bare"},
    {"a file in conf of another name is not taken",
     {{"conf/settings.yaml", "v: wrong"}, {"configs/qznn/config.yaml", "v: right"}}, {}, {}, "v", 's', "right"},
    {"environment beats the file", {{"conf/config.yaml", "db: {addr: file}"}}, {{"WEB_DB_ADDR", "env"}}, {},
     "db.addr", 's', "env"},
    {"empty environment value counts as unset", {{"conf/config.yaml", "db: {addr: file}"}}, {{"WEB_DB_ADDR", ""}}, {},
     "db.addr", 's', "file"},
    {"environment alone sets a key the file lacks", {{"conf/config.yaml", "a: 1"}}, {{"WEB_RDB_DB", "3"}}, {},
     "rdb.db", 'i', "3"},
    {"override beats environment and file", {{"conf/config.yaml", "sqllog: false"}}, {{"WEB_SQLLOG", "false"}},
     {{"sqllog", "true"}}, "sqllog", 'b', "1"},
    {"file keys match without regard to case", {{"conf/config.yaml", "DB: {Addr: mixed}"}}, {}, {}, "db.addr", 's',
     "mixed"},
    {"asked keys match without regard to case", {{"conf/config.yaml", "db: {addr: lower}"}}, {}, {}, "DB.Addr", 's',
     "lower"},
    {"environment name from an upper-case key", {{"conf/config.yaml", "a: 1"}}, {{"WEB_LOG_LEVEL", "debug"}}, {},
     "Log.Level", 's', "debug"},
    {"quoted true reads as boolean", {{"conf/config.yaml", "log: {json: \"true\"}"}}, {}, {}, "log.json", 'b', "1"},
    {"plain false", {{"conf/config.yaml", "log: {json: false}"}}, {}, {}, "log.json", 'b', "0"},
    {"quoted 5 reads as integer", {{"conf/config.yaml", "rdb: {db: \"5\"}"}}, {}, {}, "rdb.db", 'i', "5"},
    {"number text reads as text", {{"conf/config.yaml", "rdb: {db: 7}"}}, {}, {}, "rdb.db", 's', "7"},
    {"negative integer", {{"conf/config.yaml", "n: -12"}}, {}, {}, "n", 'i', "-12"},
    {"integer with zero fraction", {{"conf/config.yaml", "n: 5.0"}}, {}, {}, "n", 'i', "5"},
    {"integer with a fraction is not one", {{"conf/config.yaml", "n: 5.5"}}, {}, {}, "n", 'i', "0"},
    {"integer with trailing text is not one", {{"conf/config.yaml", "n: 5x"}}, {}, {}, "n", 'i', "0"},
    {"integer overflow is not one", {{"conf/config.yaml", "n: 99999999999999999999"}}, {}, {}, "n", 'i', "0"},
    {"32-bit getter", {{"conf/config.yaml", "n: 2147483647"}}, {}, {}, "n", '3', "2147483647"},
    {"true as integer", {{"conf/config.yaml", "n: true"}}, {}, {}, "n", 'i', "1"},
    {"unset text is empty", {{"conf/config.yaml", "a: 1"}}, {}, {}, "nope.key", 's', ""},
    {"unset boolean is false", {{"conf/config.yaml", "a: 1"}}, {}, {}, "nope.key", 'b', "0"},
    {"unset integer is 0", {{"conf/config.yaml", "a: 1"}}, {}, {}, "nope.key", 'i', "0"},
    {"null value is empty", {{"conf/config.yaml", "ws: {debug_auth: }"}}, {}, {}, "ws.debug_auth", 's', ""},
};
// clang-format on

class ConfigTable : public ConfigTest, public ::testing::WithParamInterface<Case> {};

TEST_P(ConfigTable, SourcesSearchAndConversions) {
    const Case& c = GetParam();
    for (const auto& [path, text] : c.files) write(path, text);
    for (const auto& [name, value] : c.env) env(name, value);
    for (const auto& [key, value] : c.overrides) SetOverride(key, value);
    // Stops a case whose file failed to load, since the getters' defaults ("", false, 0) could
    // otherwise match the wanted value by accident.
    ASSERT_EQ(load(), "");
    std::string got;
    switch (c.type) {
        case 's':
            got = GetString(c.key);
            break;
        case 'b':
            got = GetBool(c.key) ? "1" : "0";
            break;
        case 'i':
            // Text that is no integer reads as 0: for "n: 5.5" the getter returns 0 and the case
            // wants "0".
            got = std::to_string(GetInt(c.key));
            break;
        case '3':
            got = std::to_string(GetInt32(c.key));
            break;
        default:
            // FAIL returns from the test, so an unknown letter never reaches the comparison with
            // an empty result.
            FAIL() << "no conversion named '" << c.type << "'";
    }
    EXPECT_EQ(got, c.want);
}
INSTANTIATE_TEST_SUITE_P(Table, ConfigTable, ::testing::ValuesIn(kCases), testname::FromPrintTo());

TEST_F(ConfigTest, ValuesAreReadAtTheMomentOfUse) {
    write("conf/config.yaml", "db: {addr: file}");
    ASSERT_EQ(load(), "");
    EXPECT_EQ(GetString("db.addr"), "file");
    // There is no second load() here: the variable must take effect on the next read alone.
    env("WEB_DB_ADDR", "later");
    EXPECT_EQ(GetString("db.addr"), "later");
    EXPECT_TRUE(IsSet("db.addr"));
    EXPECT_FALSE(IsSet("db.name"));
}

TEST_F(ConfigTest, LoadFailures) {
    // SetUp made only the root, so neither search directory exists yet.
    EXPECT_NE(load().find("Not Found"), std::string::npos) << "no file at all";

    write("conf/config.yaml", "db: [unclosed");
    EXPECT_NE(load(), "") << "YAML syntax error";

    // This is valid YAML, but its top level is a plain text and not a mapping.
    write("conf/config.yaml", "just a text");
    EXPECT_NE(load(), "") << "a file that names no keys";

    // Aliases make a graph: one inside the mapping it names, or mappings repeated at every level,
    // is refused with a clear text instead of being followed without end.
    struct Alias {
        const char* name;
        std::string text;
        // In the last row the nesting stays well under 32, so the entry count has to stop it: a
        // holds 2 values and each later mapping triples them, giving 2 * 3^11 = 354294 under l.
        const char* says;
    } aliases[] = {
        {"a mapping holding its own alias", "a: &x\n  b: 1\n  c: *x\n", "nests deeper than 32 levels"},
        {"the whole file holding its own alias", "&x\ne: *x\n", "nests deeper than 32 levels"},
        {"the input the fuzzer found", "!: &x \ne: *x\n\"F.G\": yes\nh: ~\ni: -9223372036854775809\n",
         "nests deeper than 32 levels"},
        {"mappings repeated at every level",
         "a: &a {x: 1, y: 1}\nb: &b {p: *a, q: *a, r: *a}\nc: &c {p: *b, q: *b, r: *b}\nd: &d {p: *c, q: *c, "
         "r: *c}\n"
         "e: &e {p: *d, q: *d, r: *d}\nf: &f {p: *e, q: *e, r: *e}\ng: &g {p: *f, q: *f, r: *f}\n"
         "h: &h {p: *g, q: *g, r: *g}\ni: &i {p: *h, q: *h, r: *h}\nj: &j {p: *i, q: *i, r: *i}\n"
         "k: &k {p: *j, q: *j, r: *j}\nl: {p: *k, q: *k, r: *k}\n",
         "more than 10000 entries"},
    };
    for (const Alias& a : aliases) {
        write("conf/config.yaml", a.text);
        EXPECT_NE(load().find(a.says), std::string::npos) << a.name;
        // The same text passed directly must be refused with the same message as from a file.
        EXPECT_NE(LoadText(a.text).Message().find(a.says), std::string::npos) << a.name;
    }
    // An alias to a mapping elsewhere is an ordinary copy.
    write("conf/config.yaml", "base: &b {port: 1}\nother: *b\n");
    EXPECT_EQ(load(), "");
    EXPECT_EQ(GetString("other.port"), "1");
}

TEST_F(ConfigTest, DumpMasksEverySecretAndShowsEffectiveValues) {
    const std::vector<std::string> secrets = {
        "db.password",         "rdb.password",     "ws.aes_key", "ws.debug_auth", "cookie.key",
        "hashgen.seed_prefix", "hashgen.deal_key", "bs.secret",  "nt.secret",     "admin.secret"};
    std::string yaml =
        "addr: \":8080\"\ndb: {addr: file, password: pw-db-123}\nrdb: {password: pw-rdb-123}\n"
        "ws: {aes_key: aeskey-0123456789, debug_auth: dbg-123}\ncookie: {key: cookie-123}\n"
        "hashgen: {seed_prefix: seed-123, deal_key: deal-123}\nbs: {secret: bs-123}\n"
        "nt: {secret: nt-123}\nadmin: {secret: admin-123}\nempty: {password: \"\"}\n";
    write("conf/config.yaml", yaml);
    env("WEB_DB_ADDR", "from-env");
    SetOverride("sqllog", "true");
    ASSERT_EQ(load(), "");
    auto dump = Dump();
    std::map<std::string, std::string> byKey(dump.begin(), dump.end());
    // Order is checked on the dump itself, because the map above sorts its keys and would hide a
    // wrong order.
    EXPECT_TRUE(std::is_sorted(dump.begin(), dump.end()));
    for (const auto& key : secrets) {
        // Must come before the lookup: operator[] on an absent key would insert an empty value.
        ASSERT_TRUE(byKey.count(key)) << key;
        EXPECT_EQ(byKey[key], "******") << key;
        EXPECT_TRUE(IsSecretKey(key)) << key;
    }
    EXPECT_TRUE(IsSecretKey("DB.Password"));
    EXPECT_EQ(byKey["db.addr"], "from-env");
    EXPECT_EQ(byKey["addr"], ":8080");
    // The file has no sqllog key, so this entry comes from the override alone.
    EXPECT_EQ(byKey["sqllog"], "true");
    // Goes over all dumped values, so a secret such as pw-db-123 showing up under some other key
    // fails too.
    for (const auto& [key, value] : dump) EXPECT_EQ(value.find("-123"), std::string::npos) << key;
}

}  // namespace
}  // namespace qznn::lib::config
