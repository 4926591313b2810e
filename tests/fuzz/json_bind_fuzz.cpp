// Request-record binding: every field kind the request records use, a nested record, and the
// exact-then-case-insensitive key match, from arbitrary JSON text.
#include "lib/decimal.hpp"
#include "lib/json_bind.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace qznn;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
}

struct Inner {
    uint32_t ID = 0;
    std::string Name;
    lib::Decimal Balance;
};

struct Record {
    int32_t RoomID = 0;
    int32_t ChairID = 0;
    int64_t Mul = 0;
    uint64_t UniqueIndex = 0;
    int8_t Small = 0;
    uint16_t Port = 0;
    bool Flag = false;
    double Ratio = 0;
    std::string Passwd;
    lib::Decimal Amount;
    Inner User;
};

lib::Error bind(std::string_view text, Record& r) {
    return lib::BindJson(text, "Record", [&](lib::JsonBinder& b) {
        b.Bind("room_id", r.RoomID);
        b.Bind("chair_id", r.ChairID);
        b.Bind("Mul", r.Mul);
        b.Bind("UniqueIndex", r.UniqueIndex);
        b.Bind("small", r.Small);
        b.Bind("port", r.Port);
        b.Bind("flag", r.Flag);
        b.Bind("ratio", r.Ratio);
        b.Bind("passwd", r.Passwd);
        b.Bind("amount", r.Amount);
        b.BindObject("UserModel", "User", [&](lib::JsonBinder& u) {
            u.Bind("ID", r.User.ID);
            u.Bind("Name", r.User.Name);
            u.Bind("Balance", r.User.Balance);
        });
    });
}

// A bound decimal is exact: its text parses back to the same value.
void checkDecimal(const lib::Decimal& d) {
    const std::optional<lib::Decimal> back = lib::Decimal::Parse(d.String());
    if (!back || *back != d) fail("decimal text does not round-trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Record first;
    const lib::Error err = bind(text, first);
    // Binding is a pure function of the text: a second record gets the same outcome.
    Record second;
    if (bind(text, second) != err) fail("binding the same text twice disagrees");
    if (first.RoomID != second.RoomID || first.Mul != second.Mul || first.Passwd != second.Passwd ||
        first.Amount != second.Amount || first.User.Name != second.User.Name)
        fail("binding the same text twice fills different values");
    checkDecimal(first.Amount);
    checkDecimal(first.User.Balance);
    return 0;
}
