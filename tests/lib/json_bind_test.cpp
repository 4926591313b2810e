/*
 * Checks how JSON text is bound to the fields of a record through callbacks that receive a
 * JsonBinder. The bind helper names each key and its destination in Rec, passes that to BindJson
 * and returns the error's text. An exact key is preferred to one that differs in case, and a wrong
 * type or an overflow yields an error naming the field. A null document counts as an empty record
 * unless JsonTop::ObjectOnly is asked for. DecodeJson does the same work but hands back the filled
 * record as a Result.
 */
#include "lib/json_bind.hpp"

#include <gtest/gtest.h>

namespace qznn::lib {
namespace {

// Nested target, bound under the record name Inner, so an error in it reads Inner.ID and not
// Rec.inner.ID.
struct Inner {
    uint32_t id = 0;
    std::string name;
};

// Target with a field of each kind under test. The zero defaults matter: they are what a missing
// or null key must leave behind.
struct Rec {
    int32_t roomID = 0;
    int64_t base = 0;
    uint32_t kind = 0;
    std::string name;
    bool flag = false;
    Decimal money;
    Inner inner;
};

// The error's text, empty on success.
std::string bind(std::string_view text, Rec& r) {
    const Error err = BindJson(text, "Rec", [&](JsonBinder& b) {
        b.Bind("room_id", r.roomID);
        b.Bind("base_amount", r.base);
        b.Bind("kind", r.kind);
        b.Bind("name", r.name);
        b.Bind("flag", r.flag);
        b.Bind("money", r.money);
        // The nested callback gets its own binder, whose keys are looked up in the inner object
        // and not in the outer one.
        b.BindObject("inner", "Inner", [&](JsonBinder& ib) {
            ib.Bind("ID", r.inner.id);
            ib.Bind("Name", r.inner.name);
        });
    });
    return err.Message();
}

TEST(JsonBind, FillsFieldsByKeyMatchingExactThenIgnoringCase) {
    struct Case {
        const char* text;
        int32_t roomID;
        std::string name;
    };
    const Case cases[] = {
        {R"({"room_id": 7, "name": "a"})", 7, "a"},
        {R"({"ROOM_ID": 5, "Name": "b"})", 5, "b"},
        // an exact key wins over a case variant, wherever it stands
        {R"({"room_id": 7, "Room_Id": 5})", 7, ""},
        {R"({"Room_Id": 5, "room_id": 7})", 7, ""},
        // unknown keys are ignored; a missing or null key leaves zero
        {R"({"other": [1, 2], "chair": {"x": 1}})", 0, ""},
        {R"({"room_id": null, "name": null})", 0, ""},
        {"null", 0, ""},
        {"{}", 0, ""},
    };
    for (const Case& c : cases) {
        // A fresh record for each case, so a value from an earlier one cannot pass for a bound
        // field.
        Rec r;
        EXPECT_EQ(bind(c.text, r), "") << c.text;
        EXPECT_EQ(r.roomID, c.roomID) << c.text;
        EXPECT_EQ(r.name, c.name) << c.text;
    }
}

TEST(JsonBind, ReadsEveryFieldKind) {
    Rec r;
    // The numbers sit at the edges: the least int32, the largest uint32, and 9007199254740993,
    // which is 2^53 + 1 and would turn into ...992 on a detour through double. The inner keys also
    // differ in case from the bound "ID" and "Name".
    ASSERT_EQ(bind(R"({"room_id": -2147483648, "base_amount": 9007199254740993, "kind": 4294967295,
                      "flag": true, "money": "12.50", "inner": {"id": 42, "name": "x"}})",
                   r),
              "");
    EXPECT_EQ(r.roomID, INT32_MIN);
    EXPECT_EQ(r.base, 9007199254740993LL);
    EXPECT_EQ(r.kind, 4294967295u);
    EXPECT_TRUE(r.flag);
    EXPECT_EQ(r.money, Decimal::Must("12.5"));
    EXPECT_EQ(r.inner.id, 42u);
    EXPECT_EQ(r.inner.name, "x");

    Rec n;
    // Money may come as a bare number as well as a quoted decimal.
    ASSERT_EQ(bind(R"({"money": 3})", n), "");
    EXPECT_EQ(n.money, Decimal(3));
}

TEST(JsonBind, WrongTypesAndOverflowsAreErrorsNamingTheField) {
    struct Case {
        const char* text;
        const char* mustContain;
    };
    // 2147483648 and -2147483649 are each one step outside int32, and 18446744073709551615 is the
    // largest uint64. 1e2 equals 100 yet is refused for an integer field. The expected texts are
    // fragments, so wording outside them may change.
    const Case cases[] = {
        {R"({"room_id": "5"})", "cannot unmarshal string into field Rec.room_id of type int32"},
        {R"({"room_id": 2147483648})", "number 2147483648 into field Rec.room_id of type int32"},
        {R"({"room_id": -2147483649})", "of type int32"},
        {R"({"room_id": 1.5})", "number 1.5 into field Rec.room_id"},
        {R"({"room_id": 1e2})", "Rec.room_id"},
        {R"({"kind": -1})", "of type uint32"},
        {R"({"base_amount": 18446744073709551615})", "of type int64"},
        {R"({"name": 5})", "Rec.name of type string"},
        {R"({"flag": 1})", "of type bool"},
        {R"({"money": "12,5"})", "Rec.money"},
        {R"({"money": true})", "Rec.money"},
        {R"({"inner": []})", "cannot unmarshal array into field Rec.inner of type Inner"},
        {R"({"inner": {"ID": "x"}})", "field Inner.ID of type uint32"},
        {R"([1, 2])", "cannot unmarshal array into record Rec"},
        {R"("text")", "into record Rec"},
        {R"({"room_id": 1)", "invalid JSON"},
        {"", "invalid JSON"},
        {"{} {}", "invalid JSON"},
    };
    for (const Case& c : cases) {
        Rec r;
        const std::string err = bind(c.text, r);
        EXPECT_NE(err.find(c.mustContain), std::string::npos) << c.text << " gave: " << err;
    }
}

TEST(JsonBind, ObjectOnlyRefusesEveryOtherDocumentAlike) {
    const char* const refused[] = {"null", "[]", "[1, 2]", "3", R"("text")", "true"};
    for (const char* text : refused) {
        // Starts at 7 and not at 0, so a binding that ran and cleared the field would be noticed.
        int32_t roomID = 7;
        const auto bindRoom = [&](JsonBinder& b) { b.Bind("room_id", roomID); };
        const Error err = BindJson(text, "Rec", bindRoom, JsonTop::ObjectOnly);
        // One message for every kind of value, null included, which BindJson accepts when
        // ObjectOnly is not given.
        EXPECT_EQ(err.Message(), "json: cannot unmarshal non-object value into record Rec") << text;
        EXPECT_EQ(roomID, 7) << text;
    }
    // DecodeJson creates the record itself, so its callback receives it as a second argument
    // instead of capturing it.
    const auto bindRec = [](JsonBinder& b, Rec& r) { b.Bind("room_id", r.roomID); };
    const Result<Rec> bound = DecodeJson<Rec>(R"({"Room_ID": 4})", "Rec", bindRec, JsonTop::ObjectOnly);
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->roomID, 4);
    const auto noMembers = [](JsonBinder&, Rec&) {};
    // rfind with position 0 returns 0 only if the message starts with that text: an empty document
    // is a syntax error, not a non-object value.
    EXPECT_EQ(
        DecodeJson<Rec>("", "Rec", noMembers, JsonTop::ObjectOnly).error().Message().rfind("invalid JSON", 0),
        0u);
}

TEST(JsonBind, KeepsTheFirstErrorAndStillFillsLaterFields) {
    Rec r;
    // Two bad fields come before a good one: the error must name room_id, the first, and name must
    // still be filled after both.
    const std::string err = bind(R"({"room_id": "x", "kind": "y", "name": "ok"})", r);
    EXPECT_NE(err.find("Rec.room_id"), std::string::npos) << err;
    EXPECT_EQ(r.name, "ok");
}

}  // namespace
}  // namespace qznn::lib
