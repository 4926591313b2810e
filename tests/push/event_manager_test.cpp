/*
 * Checks how the event bus treats its listeners: the order they run in, what happens when one
 * fails, how names are matched, what a listener may do during a fire, and when a registration
 * ends. Each test builds its own bus and records calls in local variables that the listeners
 * capture by reference. Where logging matters, a LogCapture made before the bus collects the
 * lines.
 */
#include "push/event_manager.hpp"
#include "push/online_user.hpp"

#include "../common/log_capture.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qznn::push {
namespace {

using testlog::LogCapture;

EventMsg payload(std::uint32_t type) {
    return EventMsg{Msg{0, 0, type, MakeData("x")}};
}

// One listener returns an error and another throws. Both must end up as the same kind of log line,
// and neither may keep the third from running or escape from MustFire.
TEST(EventManager, FailingListenersAreLoggedAndTheNextStillRuns) {
    LogCapture logs;
    EventManager bus;
    std::vector<int> calls;
    bus.On<EventMsg>("n", [&](Event<EventMsg>&) -> lib::Error {
        calls.push_back(1);
        return lib::Error::Other("first failed");
    });
    bus.On<EventMsg>("n", [&](Event<EventMsg>&) -> lib::Error {
        calls.push_back(2);
        throw std::runtime_error("second threw");
    });
    bus.On<EventMsg>("n", [&](Event<EventMsg>& e) -> lib::Error {
        calls.push_back(3);
        EXPECT_EQ(e.Data().Msg.NotifyType, 7u);
        return {};
    });
    bus.MustFire("n", payload(7));
    EXPECT_EQ(calls, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(logs.Has(lib::log::Level::error, "event error:first failed"));
    EXPECT_TRUE(logs.Has(lib::log::Level::error, "event error:second threw"));
}

TEST(EventManager, NamesAreExactAndAnUnknownNameIsQuiet) {
    LogCapture logs;
    EventManager bus;
    int calls = 0;
    bus.On<EventMsg>("event_notify_msg_user_1", [&](Event<EventMsg>&) -> lib::Error {
        ++calls;
        return {};
    });
    // The registered name is a prefix of this one, and the next differs only in case; neither may
    // reach the listener.
    bus.MustFire("event_notify_msg_user_10", payload(1));
    bus.MustFire("EVENT_NOTIFY_MSG_USER_1", payload(1));
    bus.MustFire("nobody", payload(1));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(logs.Count(), 0u);
    bus.MustFire("event_notify_msg_user_1", payload(1));
    EXPECT_EQ(calls, 1);
}

TEST(EventManager, ListenerMayRegisterButNotFire) {
    LogCapture logs;
    EventManager bus;
    std::vector<std::string> calls;
    bus.On<EventMsg>("a", [&](Event<EventMsg>&) -> lib::Error {
        calls.push_back("a");
        // Registering from a listener must neither deadlock nor run in this same fire.
        bus.On<EventMsg>("a", [&](Event<EventMsg>&) -> lib::Error {
            calls.push_back("a-late");
            return {};
        });
        bus.On<EventMsg>("b", [&](Event<EventMsg>&) -> lib::Error {
            calls.push_back("b");
            return {};
        });
        bus.MustFire("b", payload(1));  // refused: the lock is ours
        return {};
    });
    bus.MustFire("a", payload(1));
    EXPECT_EQ(calls, (std::vector<std::string>{"a"}));
    EXPECT_TRUE(logs.Has(lib::log::Level::error, "event error:"));
    // In place as soon as the fire returned.
    EXPECT_EQ(bus.Count("a"), 2u);
    bus.MustFire("b", payload(1));
    EXPECT_EQ(calls.back(), "b");
}

TEST(EventManager, RegistrationGoesWithItsOwner) {
    EventManager bus;
    auto owner = std::make_shared<int>(0);
    int calls = 0;
    bus.On<EventMsg>(
        "n",
        [&](Event<EventMsg>&) -> lib::Error {
            ++calls;
            return {};
        },
        owner);
    bus.MustFire("n", payload(1));
    // Drops the only strong reference. The bus must not hold one of its own, or the second fire
    // would still reach the listener.
    owner.reset();
    bus.MustFire("n", payload(1));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(bus.Count("n"), 0u);
}

}  // namespace
}  // namespace qznn::push
