#include "app/startup.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/stacktrace.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/app.hpp"
#include "engine/game.hpp"
#include "lib/config.hpp"
#include "lib/log.hpp"
#include "lib/overload.hpp"

namespace qznn::app {
namespace {

// A start-up failure that the top-level guard reports with the stack of where it arose.
class StartupFailure : public std::runtime_error {
  public:
    explicit StartupFailure(const std::string& what) : std::runtime_error(what) {}
    const boost::stacktrace::stacktrace& Stack() const { return stack_; }

  private:
    boost::stacktrace::stacktrace stack_;
};

void loadConfig() {
    lib::config::SetOverride("sqllog", "true");
    if (lib::Error err = lib::config::Load({"conf", "configs/qznn"}, "config"))
        QLOG_FATAL("{}", err.Message());
    // An unset bs.secret is replaced by a random one of the business endpoint's own
    // (wire::GatewaySecret), never logged.
    std::vector<std::string> secrets;
    for (const auto& key : lib::config::SecretKeys()) secrets.push_back(lib::config::GetString(key));
    lib::log::SetSecrets(std::move(secrets));
}

// From here on standard error is the crash file, so a fault of any thread lands there.
void initCoreDump() {
    std::string name = fmt::format("./logs/panic_{}.log", std::time(nullptr));
    lib::log::Plain("init panic file in unix mode");
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_APPEND, 0666);
    if (fd < 0) {
        QLOG_ERROR("open {}: {}", name, std::generic_category().message(errno));
        return;
    }
    std::fflush(stderr);
    ::dup2(fd, STDERR_FILENO);
    if (fd != STDERR_FILENO) ::close(fd);
}

void initLog() {
    lib::log::Options o;
    o.json = lib::config::GetBool("log.json");
    o.level = lib::config::GetString("log.level");
    o.file = lib::config::GetString("log.file");
    o.console = lib::config::GetBool("log.console");
    lib::log::Init(o);
}

// Every connection holds a descriptor, and the usual soft limit of 1024 is reached long before
// the machine's: start-up raises the soft limit to the hard one and logs the figure.
void raiseDescriptorLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
        QLOG_ERROR("getrlimit(RLIMIT_NOFILE): {}", std::generic_category().message(errno));
        return;
    }
    const rlim_t before = lim.rlim_cur;
    if (lim.rlim_cur != lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
            QLOG_ERROR("setrlimit(RLIMIT_NOFILE, {}): {}; open file limit stays {}", lim.rlim_max,
                       std::generic_category().message(errno), before);
            return;
        }
        QLOG_INFO("open file limit: {} (raised from {})", lim.rlim_cur, before);
        return;
    }
    QLOG_INFO("open file limit: {}", lim.rlim_cur);
}

// Start-up refuses a priority it cannot parse or apply rather than run the rooms at another one.
void setRoomThreadPriority(lib::Runtime& runtime) {
    lib::Result<int> nice = RoomThreadNice();
    if (!nice) QLOG_FATAL("{}", nice.error().Message());
    if (lib::Error err = runtime.SetRoomThreadNice(*nice)) QLOG_FATAL("rooms.thread_nice: {}", err.Message());
    // Listed in the settings dump even when unset, so the log says at which priority the rooms ran.
    lib::config::SetOverride("rooms.thread_nice", std::to_string(*nice));
}

// The bounds on created rooms; like the priority, refused rather than guessed, and listed in the
// settings dump with the values in force.
void setLobbyLimits(engine::Game& game) {
    lib::Result<engine::LobbyLimits> limits = LobbyLimitsSetting();
    if (!limits) QLOG_FATAL("{}", limits.error().Message());
    game.SetLobbyLimits(*limits);
    lib::config::SetOverride(
        "rooms.empty_room_minutes",
        std::to_string(std::chrono::duration_cast<std::chrono::minutes>(limits->emptyRoomLifetime).count()));
    lib::config::SetOverride("rooms.max_created", std::to_string(limits->maxCreatedRooms));
    lib::config::SetOverride("rooms.create_burst", std::to_string(limits->createBurst));
    lib::config::SetOverride("rooms.create_per_minute", std::to_string(limits->createPerMinute));
    lib::config::SetOverride(
        "lobby.announce_to",
        std::string(limits->announceTo == engine::AnnounceTo::kUnseated ? kAnnounceToUnseated
                                                                        : kAnnounceToEveryone));
}

// The limits past which new players and rooms are refused, listed in the settings dump.
void startOverloadProbe(lib::Runtime& rt) {
    const lib::overload::Limits limits = lib::overload::ConfiguredLimits();
    lib::overload::SetLimits(limits);
    lib::config::SetOverride("overload.max_lag_ms", std::to_string(limits.maxLag.count()));
    lib::config::SetOverride("overload.max_unsent_mb", std::to_string(limits.maxUnsentBytes >> 20));
    lib::overload::StartProbe(rt.Io(), rt.Workers(), rt.Rooms());
}

// Listed in the settings dump even when unset, so the log says whether the gateway's requests may
// be served in this process (bs.url naming its own listener) or were forced over HTTP.
void showForwardSetting() {
    lib::config::SetOverride("bs.force_http", lib::config::GetBool("bs.force_http") ? "true" : "false");
}

void dumpSettings() {
    QLOG_INFO("==================");
    for (const auto& [key, value] : lib::config::Dump()) QLOG_INFO("{}: {}", key, value);
    QLOG_INFO("==================");
}

void setHttpMode() {
    std::string mode = lib::config::GetString("runmode");
    if (mode.empty()) mode = "debug";
    try {
        http::SetMode(mode);
    } catch (const std::invalid_argument& e) {
        throw StartupFailure(e.what());
    }
}

int startup(int argc, char** argv) {
    loadConfig();    // steps 1-3
    initCoreDump();  // step 4
    initLog();       // step 5
    raiseDescriptorLimit();
    // The components, from the runtime's threads on; whichever way start-up or serving ends, they
    // are stopped in reverse order here before the process exits.
    App app;
    app.StartPushChannel();  // step 6
    setRoomThreadPriority(app.Runtime());
    setLobbyLimits(app.Game());
    startOverloadProbe(app.Runtime());
    showForwardSetting();
    dumpSettings();  // step 7

    std::vector<std::string> args(argv + 1, argv + argc);  // step 8
    CommandLine cl = ParseCommandLine(args);
    if (cl.action != CommandLine::Action::kRun) {
        std::string usage = Usage(argc > 0 ? argv[0] : "qznn");
        // Standard error is the crash file by now, so the terminal gets its own copy.
        if (cl.action == CommandLine::Action::kBad) {
            std::cerr << cl.error << "\n" << usage << std::flush;
            std::cout << cl.error << "\n";
        }
        std::cout << usage << std::flush;
        lib::log::Flush();
        return cl.action == CommandLine::Action::kHelp ? 0 : 2;
    }

    lib::log::SetPlainPrefix(false);                   // step 9
    setHttpMode();                                     // step 10
    app.StartServices();                               // steps 11-16
    return app.Serve(lib::config::GetString("addr"));  // steps 17-19
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
    for (const auto& arg : args) {
        if (arg.size() < 2 || arg[0] != '-') break;
        if (arg == "--") break;
        std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
        if (name.empty() || name[0] == '-' || name[0] == '=')
            return {CommandLine::Action::kBad, "bad flag syntax: " + arg};
        name = name.substr(0, name.find('='));
        if (name == "h" || name == "help") return {CommandLine::Action::kHelp, ""};
        return {CommandLine::Action::kBad, "flag provided but not defined: -" + name};
    }
    return {};
}

std::string Usage(const std::string& program) {
    return fmt::format(
        "Usage of {}:\n"
        "  (no options) The server reads config.yaml from conf/ or configs/qznn/ in the working\n"
        "  directory; any key can be overridden by a WEB_<KEY> environment variable.\n",
        program);
}

namespace {

std::string_view withoutSpaces(std::string_view v) {
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
    return v;
}

}  // namespace

lib::Result<int> WholeSetting(std::string_view key, int least, int most, int unset) {
    const std::string text = lib::config::GetString(key);
    const std::string_view v = withoutSpaces(text);
    if (v.empty()) return unset;
    int n = least - 1;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size() || n < least || n > most)
        return lib::Error::Invalid(
            fmt::format("{} must be a whole number from {} to {}, not \"{}\"", key, least, most, text));
    return n;
}

lib::Result<int> RoomThreadNice() {
    return WholeSetting("rooms.thread_nice", 0, lib::kMaxRoomThreadNice, 0);
}

lib::Result<engine::LobbyLimits> LobbyLimitsSetting() {
    engine::LobbyLimits limits;
    auto minutes =
        static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(limits.emptyRoomLifetime).count());
    const struct {
        std::string_view key;
        int least, most, unset;
        int* into;
    } settings[] = {
        {"rooms.empty_room_minutes", 1, 1440, minutes, &minutes},
        {"rooms.max_created", 0, kMaxCreatedRoomsSetting, limits.maxCreatedRooms, &limits.maxCreatedRooms},
        {"rooms.create_burst", 1, 100, limits.createBurst, &limits.createBurst},
        {"rooms.create_per_minute", 1, 600, limits.createPerMinute, &limits.createPerMinute},
    };
    for (const auto& s : settings) {
        lib::Result<int> n = WholeSetting(s.key, s.least, s.most, s.unset);
        if (!n) return n.error();
        *s.into = *n;
    }
    limits.emptyRoomLifetime = std::chrono::minutes(minutes);
    lib::Result<engine::AnnounceTo> announceTo = AnnounceToSetting();
    if (!announceTo) return announceTo.error();
    limits.announceTo = *announceTo;
    return limits;
}

lib::Result<engine::AnnounceTo> AnnounceToSetting() {
    const std::string text = lib::config::GetString("lobby.announce_to");
    const std::string_view v = withoutSpaces(text);
    if (v.empty() || v == kAnnounceToEveryone) return engine::AnnounceTo::kEveryone;
    if (v == kAnnounceToUnseated) return engine::AnnounceTo::kUnseated;
    return lib::Error::Invalid(fmt::format("lobby.announce_to must be \"{}\" or \"{}\", not \"{}\"",
                                           kAnnounceToEveryone, kAnnounceToUnseated, text));
}

int Run(int argc, char** argv) {
    // The local zone is read from TZ here, once, before any thread runs; time conversions after it
    // never read the environment again (lib::LocalZone).
    tzset();
    try {
        return startup(argc, argv);
    } catch (const std::exception& e) {
        QLOG_ERROR("{}", e.what());
        auto* failure = dynamic_cast<const StartupFailure*>(&e);
        std::cout << "stacktrace from panic: \n"
                  << (failure ? failure->Stack() : boost::stacktrace::stacktrace()) << std::flush;
    } catch (...) {
        QLOG_ERROR("unknown failure");
        std::cout << "stacktrace from panic: \n" << boost::stacktrace::stacktrace() << std::flush;
    }
    lib::log::Flush();
    return 0;
}

}  // namespace qznn::app
