// A TCP relay on 127.0.0.1 in front of a real server, for tests of a peer that stops answering.
//
// Every accepted connection is forwarded both ways on a thread of its own. Blackhole() makes every
// connection open at that moment stop forwarding without closing, as a host that vanished from the
// network would; connections accepted later are forwarded as before. Pause() stalls every
// connection, later ones included, until Resume(); SetDelay() makes every byte late.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qznn::testnet {

class TcpRelay {
  public:
    TcpRelay(std::string upstreamHost, std::uint16_t upstreamPort)
        : host_(std::move(upstreamHost)), upstreamPort_(upstreamPort) {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            ::listen(listen_, 64) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("relay: cannot listen");
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~TcpRelay() {
        stop_ = true;
        acceptor_.join();
        std::lock_guard lock(mu_);
        for (auto& p : pipes_) p->thread.join();
        ::close(listen_);
    }

    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    std::uint16_t Port() const { return port_; }
    std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

    void Blackhole() {
        std::lock_guard lock(mu_);
        for (auto& p : pipes_) p->frozen = true;
    }

    // A stall: every connection, open or accepted meanwhile, stops forwarding without closing
    // until Resume (Blackhole's stay stopped).
    void Pause() { paused_ = true; }
    void Resume() { paused_ = false; }
    // A slow peer: every chunk read is held this long before it is passed on (0: at once).
    void SetDelay(std::chrono::milliseconds delay) { delayMs_ = static_cast<int>(delay.count()); }

  private:
    struct Pipe {
        int client = -1;
        int upstream = -1;
        std::atomic<bool> frozen{false};
        std::thread thread;
    };

    int connectUpstream() const {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(upstreamPort_);
        ::inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    void acceptLoop() {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int client = ::accept(listen_, nullptr, nullptr);
            if (client < 0) continue;
            int upstream = connectUpstream();
            if (upstream < 0) {
                ::close(client);
                continue;
            }
            auto pipe = std::make_unique<Pipe>();
            pipe->client = client;
            pipe->upstream = upstream;
            Pipe* raw = pipe.get();
            std::lock_guard lock(mu_);
            pipe->thread = std::thread([this, raw] { pump(*raw); });
            pipes_.push_back(std::move(pipe));
        }
    }

    // Copies bytes both ways until either side closes or the relay stops; while frozen it reads
    // nothing, so what the peers send stays unanswered in the socket buffers.
    void pump(Pipe& p) {
        char buf[16384];
        while (!stop_) {
            if (p.frozen || paused_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            pollfd fds[2] = {{p.client, POLLIN, 0}, {p.upstream, POLLIN, 0}};
            if (::poll(fds, 2, 50) <= 0) continue;
            if (p.frozen || paused_) continue;
            bool closed = false;
            for (int i = 0; i < 2 && !closed; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    closed = true;
                    break;
                }
                if (int d = delayMs_) std::this_thread::sleep_for(std::chrono::milliseconds(d));
                int to = i == 0 ? p.upstream : p.client;
                for (ssize_t off = 0; off < n;) {
                    ssize_t w = ::write(to, buf + off, static_cast<std::size_t>(n - off));
                    if (w <= 0) {
                        closed = true;
                        break;
                    }
                    off += w;
                }
            }
            if (closed) break;
        }
        ::close(p.client);
        ::close(p.upstream);
    }

    std::string host_;
    std::uint16_t upstreamPort_;
    int listen_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> paused_{false};
    std::atomic<int> delayMs_{0};
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<std::unique_ptr<Pipe>> pipes_;
};

}  // namespace qznn::testnet
