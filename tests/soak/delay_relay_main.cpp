// qznn-delay-relay: holds every HTTP request for a while before passing it on, for the slow
// business endpoint fault run.
//   qznn-delay-relay UPSTREAM_PORT DELAY_MS [LISTEN_PORT]
// Listens on 127.0.0.1 (LISTEN_PORT, or a free port), prints "relay listening on 127.0.0.1:PORT"
// once ready, and forwards to 127.0.0.1:UPSTREAM_PORT. Whenever its counts change, and once more
// on SIGINT or SIGTERM, it prints "relay: received N, answered M": the requests it read and those
// the upstream answered (equal when it holds none).
#include "delay_relay.hpp"

#include <boost/asio/signal_set.hpp>

#include <charconv>
#include <csignal>
#include <functional>
#include <iostream>
#include <string_view>

namespace {

bool parse(std::string_view text, unsigned long& out) {
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long upstream = 0, delay = 0, listen = 0;
    if (argc < 3 || argc > 4 || !parse(argv[1], upstream) || !parse(argv[2], delay) ||
        (argc == 4 && !parse(argv[3], listen)) || upstream == 0 || upstream > 65535 || listen > 65535) {
        std::cerr << "usage: qznn-delay-relay UPSTREAM_PORT DELAY_MS [LISTEN_PORT]\n";
        return 2;
    }
    boost::asio::io_context io;
    qznn::soak::DelayRelay relay(io, "127.0.0.1", static_cast<std::uint16_t>(upstream),
                                 std::chrono::milliseconds(delay));
    std::uint16_t port = 0;
    try {
        port = relay.Listen(static_cast<std::uint16_t>(listen));
    } catch (const std::exception& e) {
        std::cerr << "qznn-delay-relay: listen: " << e.what() << "\n";
        return 1;
    }
    auto report = [&relay] {
        std::cout << "relay: received " << relay.Received() << ", answered " << relay.Answered() << std::endl;
    };
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
    boost::asio::steady_timer tick(io);
    std::uint64_t shown = 0;
    std::function<void()> watch = [&] {
        tick.expires_after(std::chrono::milliseconds(100));
        tick.async_wait([&](const boost::system::error_code& ec) {
            if (ec) return;
            if (std::uint64_t now = relay.Received() + relay.Answered(); now != shown) {
                shown = now;
                report();
            }
            watch();
        });
    };
    watch();
    std::cout << "relay listening on 127.0.0.1:" << port << std::endl;
    io.run();
    report();
    return 0;
}
