#include "deal/hash_chain.hpp"

#include "deal_fixture.hpp"
#include "lib/config.hpp"
#include "lib/hash.hpp"
#include "lib/log.hpp"

#include "../common/has_value.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <mutex>

namespace qznn::deal {
namespace {

using test::kSeedPrefix;
using test::Shell;

TEST(Chain, FirstLinksMatchOpensslOracle) {
    const std::string date = "2023-05-07";
    const ChainPtr chain = BuildChain(kSeedPrefix, date);
    // seed = SHA-256(prefix text + date), link[0] = SHA-256(seed), link[1] = SHA-256(link[0]).
    const std::string feed =
        fmt::format("printf '%s' '{}{}' | openssl dgst -sha256 -binary", kSeedPrefix, date);
    // With -r openssl prints the digest followed by the file name; cut keeps the 64 hexadecimal
    // digits.
    const std::string link0 = Shell(feed + " | openssl dgst -sha256 -r | cut -c1-64");
    const std::string link1 =
        Shell(feed + " | openssl dgst -sha256 -binary | openssl dgst -sha256 -r | cut -c1-64");
    // Stops here when openssl gave no digest, rather than blaming the chain for the mismatch.
    ASSERT_EQ(link0.size(), 64u);
    EXPECT_EQ(lib::HexEncode((*chain)[0]), link0);
    EXPECT_EQ(lib::HexEncode((*chain)[1]), link1);
}

TEST(Chain, EachLinkHashesToTheNextAndDatesAreFixed) {
    const ChainPtr chain = BuildChain(kSeedPrefix, "2023-05-07");
    // The bound i + 1 stops at the last pair of links. The fatal check ends the test at the first
    // broken link instead of printing a message for every later one.
    for (std::size_t i = 0; i + 1 < chain->size(); ++i)
        ASSERT_EQ(lib::KeyDataSHA256((*chain)[i]), (*chain)[i + 1]) << "position " << i;

    const ChainPtr again = BuildChain(kSeedPrefix, "2023-05-07");
    EXPECT_EQ((*again)[0], (*chain)[0]);
    EXPECT_EQ((*again)[kMaxIndex], (*chain)[kMaxIndex]);
    EXPECT_NE(BuildChain(kSeedPrefix, "2023-05-08")->operator[](0), (*chain)[0]);
    EXPECT_NE(BuildChain("fedcba9876543210fedcba9876543210", "2023-05-07")->operator[](0), (*chain)[0]);
    // This call takes no prefix, so it has to find the configured one. Comparing the last link is
    // enough, as it depends on all the links before it.
    EXPECT_EQ(genOpenNumberHashItem("2023-05-07")->operator[](kMaxIndex), (*chain)[kMaxIndex]);
}

TEST(Chain, IndexSelectsPositionFromTheEnd) {
    const ChainPtr chain = BuildChain(kSeedPrefix, "2023-05-07");
    const DealKey key = test::TestDealKey();
    struct Row {
        int index;
        std::size_t position;
    };
    for (Row r : {Row{0, 99999}, Row{1, 99998}, Row{2, 99997}, Row{99999, 0}}) {
        SCOPED_TRACE(r.index);
        const lib::Result<OpenNumber> n = OpenNumberFromChain(*chain, 7, key, r.index);
        ASSERT_TRUE(n) << n.error();
        EXPECT_EQ(n->hash, lib::HexEncode((*chain)[r.position]));
        EXPECT_EQ(n->hands.size(), 5u);
    }
    // A room's next round's link, hashed once, gives its previous round's link.
    const auto third = lib::HexDecode(OpenNumberFromChain(*chain, 7, key, 3)->hash);
    ASSERT_HAS_VALUE(third);
    EXPECT_EQ(lib::HexEncode(lib::KeyDataSHA256(*third)), OpenNumberFromChain(*chain, 7, key, 2)->hash);
}

TEST(Chain, RefusesIndexOutsideTheChainAndShortKey) {
    const ChainPtr chain = BuildChain(kSeedPrefix, "2023-05-07");
    const DealKey key = test::TestDealKey();
    // The first index past the end, the one just below the start, and one far outside.
    for (int index : {100000, -1, 1 << 30}) {
        SCOPED_TRACE(index);
        const lib::Result<OpenNumber> n = OpenNumberFromChain(*chain, 7, key, index);
        ASSERT_FALSE(n);
        EXPECT_THAT(n.error().Message(), testing::HasSubstr("outside the chain"));
    }
    // One byte less than the 32 of a full key.
    const lib::Result<OpenNumber> shortKey =
        OpenNumberFromChain(*chain, 7, std::span<const uint8_t>(key).first(31), 1);
    EXPECT_FALSE(shortKey);
}

TEST(GetOpenNumber, MissingChainIsNotExists) {
    // A lookup does not build a missing chain, so cacheHash must have run for the date first. The
    // error counts as not found, which lets a caller tell this case from others.
    const lib::Result<OpenNumber> n = GetOpenNumber("1999-01-01", 7, test::TestDealKey(), 1);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().Message(), "not exists:on_1999-01-01");
    EXPECT_TRUE(n.error().IsNotFound());
}

TEST(GetOpenNumber, CacheHashStoresTheChainOnceAndDealsFromIt) {
    // The cached chain outlives the test, so this date must not have been cached earlier in the
    // process; otherwise no line would be logged.
    const std::string date = "2024-02-29";
    std::mutex mu;
    std::vector<std::string> lines;
    // The hook refers to local variables, so it has to be removed before they go out of scope.
    lib::log::SetHook([&](lib::log::Level, std::string_view line) {
        std::lock_guard lock(mu);
        lines.emplace_back(line);
    });
    cacheHash(date);
    cacheHash(date);  // already cached: neither built nor logged again
    lib::log::SetHook({});
    ASSERT_EQ(lines.size(), 1u);
    // The number after the date is the count of links. The line must not reveal the seed prefix,
    // from which the whole day's chain could be computed.
    EXPECT_THAT(lines[0], testing::HasSubstr("cache hash:2024-02-29-100000"));
    EXPECT_THAT(lines[0], testing::Not(testing::HasSubstr(kSeedPrefix)));

    const ChainPtr expected = BuildChain(kSeedPrefix, date);
    const DealKey key = test::TestDealKey();
    const lib::Result<OpenNumber> n = GetOpenNumber(date, 7, key, 1);
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(n->hash, lib::HexEncode((*expected)[99998]));
    // Dealing directly from the link at position 99998, which index 1 selects, must give the same
    // hands as the lookup through the cache.
    const RoomDeal direct = GetRoomOpenNumber(7, (*expected)[99998], key);
    EXPECT_THAT(n->hands, testing::ElementsAreArray(direct.hands));

    // Two rooms with the same index share the link but not the hands.
    const lib::Result<OpenNumber> other = GetOpenNumber(date, 8, key, 1);
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(other->hash, n->hash);
    EXPECT_NE(other->hands, n->hands);
}

TEST(LocalDate, FormatsTheLocalCalendarDate) {
    // Both times lie at the edge of a day, where a date taken in UTC would be off by one in many
    // time zones.
    EXPECT_EQ(LocalDate(test::LocalTime(2023, 5, 7, 0, 0, 0)), "2023-05-07");
    EXPECT_EQ(LocalDate(test::LocalTime(2023, 12, 31, 23, 59, 59)), "2023-12-31");
    EXPECT_EQ(ChainKey("2023-05-07"), "on_2023-05-07");
}

TEST(DealKeyAndConfig, DecodeDealKey) {
    const auto key = DecodeDealKey(test::kDealKeyHex);
    ASSERT_HAS_VALUE(key);
    EXPECT_EQ(*key, test::TestDealKey());
    const std::string good = test::kDealKeyHex;
    for (const std::string& bad : {good.substr(1), good + "0", "g" + good.substr(1), std::string()}) {
        EXPECT_FALSE(DecodeDealKey(bad)) << bad;
    }
}

class ConfigCheck : public testing::Test {
  protected:
    // Overrides last for the whole process, so the valid secrets are put back for the tests that
    // run afterwards.
    void TearDown() override {
        lib::config::SetOverride("hashgen.seed_prefix", test::kSeedPrefix);
        lib::config::SetOverride("hashgen.deal_key", test::kDealKeyHex);
    }
};

TEST_F(ConfigCheck, ValidateConfigNamesTheKeyNeverTheValue) {
    const std::string seed = test::kSeedPrefix;
    const std::string key = test::kDealKeyHex;
    struct Row {
        std::string seed;
        std::string key;
        std::string error;  // the key named, empty when valid
    };
    // A valid prefix has 32 hexadecimal digits, in upper or lower case, and a valid key has 64.
    // The refused rows break the length or the alphabet of one value while the other stays valid,
    // so the message must name the broken one.
    const Row rows[] = {
        {seed, key, ""},
        {"0123456789ABCDEF0123456789ABCDEF", key, ""},
        {seed.substr(1), key, "hashgen.seed_prefix"},
        {seed + "a", key, "hashgen.seed_prefix"},
        {"0123456789abcdef0123456789abcdeX", key, "hashgen.seed_prefix"},
        {"", key, "hashgen.seed_prefix"},
        {seed, key.substr(2), "hashgen.deal_key"},
        {seed, key.substr(0, 63) + "z", "hashgen.deal_key"},
        {seed, "", "hashgen.deal_key"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.seed + " / " + r.key);
        lib::config::SetOverride("hashgen.seed_prefix", r.seed);
        lib::config::SetOverride("hashgen.deal_key", r.key);
        const std::string error = ValidateConfig().Message();
        if (r.error.empty()) {
            EXPECT_EQ(error, "");
            continue;
        }
        EXPECT_THAT(error, testing::HasSubstr(r.error));
        // Every text contains the empty string, so an empty value would fail this check without
        // having leaked; the length test leaves it out.
        if (r.seed.size() >= 6) {
            EXPECT_THAT(error, testing::Not(testing::HasSubstr(r.seed)));
        }
        if (r.key.size() >= 6) {
            EXPECT_THAT(error, testing::Not(testing::HasSubstr(r.key)));
        }
    }
}

TEST_F(ConfigCheck, StartupRefusesBadForms) {
    // In this style the death test starts the program anew and runs this test again up to the
    // statement, so the override below is set in the child as well.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    lib::config::SetOverride("hashgen.deal_key", "deadbeefcafe-not-a-key");
    // The matcher sees only standard error. Pointing standard output there too means the text is
    // found on either stream, and in the second check that the bad value is on neither.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            RequireValidConfig();
        },
        testing::ExitedWithCode(1), "hashgen.deal_key must be 64 hexadecimal characters");
    // The bad value itself never reaches the output.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            RequireValidConfig();
        },
        testing::ExitedWithCode(1), testing::Not(testing::HasSubstr("deadbeefcafe")));
}

}  // namespace
}  // namespace qznn::deal
