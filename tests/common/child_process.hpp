// A child process of the real binary for process tests, and small helpers around it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// POSIX has the program declare this itself; the constructor of Child copies the parent's
// environment from it.
extern char** environ;

namespace qznn::testproc {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

inline std::string readFile(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

struct Result {
    int status = -1;  // exit status; -1 when it had to be killed
    std::string out, err;
};

// A running child qznn; killed by its pid when the handle goes.
class Child {
  public:
    // softNoFile: the child's soft limit of open files, when not 0.
    Child(const fs::path& dir, const std::vector<std::string>& args, rlim_t softNoFile = 0) : dir_(dir) {
        // The child gets the parent's environment without its settings: a variable starting with
        // WEB_ is dropped, while one with WEB_ further on in its name is kept, because rfind with
        // position 0 matches only at the start.
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e)
            if (std::string(*e).rfind("WEB_", 0) != 0) env.emplace_back(*e);
        // These hold pointers into env, bin and argCopy, so those strings must stay unchanged
        // until execve. Both lists are finished before the fork, which leaves the child little to
        // do besides system calls, and both end in the null pointer that execve requires.
        std::vector<char*> envp, argv;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string bin = QZNN_BINARY_DIR "/qznn";
        argv.push_back(bin.data());
        std::vector<std::string> argCopy = args;
        for (auto& a : argCopy) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::string outPath = (dir / "stdout.txt").string(), errPath = (dir / "stderr.txt").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            // A failed step ends the child with its own status, which Wait reports: 120 for the
            // directory, 122 for the limit, 121 for execve. _exit skips the atexit handlers and
            // stdio buffers inherited from the parent.
            if (::chdir(dir.c_str()) != 0) ::_exit(120);
            if (softNoFile != 0) {
                rlimit lim{};
                ::getrlimit(RLIMIT_NOFILE, &lim);
                // The hard limit keeps the value just read; a soft limit above it makes setrlimit
                // fail.
                lim.rlim_cur = softNoFile;
                if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(122);
            }
            int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(121);
        }
    }
    ~Child() {
        if (pid_ > 0 && !done_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Waits up to `limit` for the exit; kills the child when it is still running.
    Result Wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
        Result r;
        auto deadline = std::chrono::steady_clock::now() + limit;
        int st = 0;
        while (true) {
            // With WNOHANG the call returns 0 while the child still runs. It comes before the
            // deadline check, so an exit that has already happened is reported even when the limit
            // is used up.
            pid_t got = ::waitpid(pid_, &st, WNOHANG);
            if (got == pid_) {
                done_ = true;
                r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                done_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        r.out = readFile(dir_ / "stdout.txt");
        r.err = readFile(dir_ / "stderr.txt");
        return r;
    }
    bool Running() { return !done_ && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    pid_t Pid() const { return pid_; }
    void Signal(int signo) {
        if (pid_ > 0 && !done_) ::kill(pid_, signo);
    }

  private:
    fs::path dir_;
    pid_t pid_ = -1;
    // Set by Wait once the child is reaped. The system may then give the pid to another process,
    // so Signal and the destructor no longer use it.
    bool done_ = false;
};

// A loopback port for a child's server, from scripts/free-port: outside the kernel's range for
// the local ports of outgoing connections, where a port the kernel hands out (port 0) lies and
// any connection could take it before the child binds it. Checked here by binding it.
inline std::uint16_t freePort() {
    for (int attempt = 0; attempt < 20; ++attempt) {
        FILE* out = ::popen(QZNN_SOURCE_DIR "/scripts/free-port", "r");
        if (out == nullptr) break;
        unsigned port = 0;
        const bool read = std::fscanf(out, "%u", &port) == 1;
        ::pclose(out);
        if (!read || port == 0 || port > 65535) break;
        asio::io_context io;
        boost::system::error_code ec;
        tcp::acceptor a(io);
        a.open(tcp::v4(), ec);
        if (!ec)
            a.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)), ec);
        if (!ec) return static_cast<std::uint16_t>(port);
    }
    throw std::runtime_error("scripts/free-port gave no usable port");
}

}  // namespace qznn::testproc
