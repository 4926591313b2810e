// Connection over a Beast WebSocket stream whose executor is a strand.
//
// The session that owns the stream keeps reading from it; this class does every write. Frames wait
// in a small FIFO on the strand so that at most one write is in flight. Close finishes the frames
// already handed over, then sends the close frame; if that does not complete within the grace
// period (a peer that stopped reading), the socket is shut hard.
#pragma once

#include "push/connection.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/container/deque.hpp>

#include <chrono>

namespace qznn::push {

class WsConnection final : public Connection, public std::enable_shared_from_this<WsConnection> {
  public:
    using Stream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

    static constexpr std::chrono::seconds kDefaultCloseGrace{5};

    explicit WsConnection(std::shared_ptr<Stream> ws,
                          std::chrono::steady_clock::duration closeGrace = kDefaultCloseGrace);

    boost::asio::any_io_executor Executor() const override;
    void Send(Frame frame, SendDone done) override;
    void Close() override;

  private:
    struct Item {
        Frame frame;
        SendDone done;
    };

    void writeNext();
    void startClose();
    void failAll(const boost::system::error_code& ec);
    void hardClose();
    // Whether the caller runs on the stream's strand (true for a stream on another executor).
    // The state below is touched there only; debug builds assert it.
    bool onStrand() const;

    std::shared_ptr<Stream> ws_;
    std::chrono::steady_clock::duration closeGrace_;
    boost::asio::steady_timer graceTimer_;
    // Strand-only state. A deque that allocates nothing while empty, and is given back once
    // drained, since most connections sit idle with nothing to write.
    boost::container::deque<Item> queue_;
    bool writing_ = false;
    bool closeRequested_ = false;
    bool closing_ = false;
    bool broken_ = false;
};

}  // namespace qznn::push
