#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_cat.hpp>

#include <cstddef>
#include <vector>

#include "internal/net/platform.h"

namespace quillport::net::detail {

// A TCP socket that costs fewer system calls per message when messages come and go in bursts.
// The WebSocket layer reads at most a frame's header or a frame's payload at a time and writes
// one message at a time; under a stream of messages that is several calls for each.
// - Reading: once a read fills what was asked (more has likely arrived), the next reads take
//   what has arrived in one call and hand it out from memory; once a read comes back short the
//   socket is drained, the memory goes and reads go straight to the caller again (an idle
//   connection holds nothing extra).
// - Writing: a write made after Gather(true) is kept in memory (up to kGatherBytes) and goes
//   out with the next write that is not: the writer of several queued messages sends them in
//   one call. The writer must make that next write; nothing is sent by itself.
// - After a read that drained the socket it asks for a prompt ACK (see ackNow).
// Not thread-safe: used on the connection's strand, with one read and one write at a time.
class BatchedSocket : public boost::asio::ip::tcp::socket {
 public:
  using tcp = boost::asio::ip::tcp;
  using error_code = boost::system::error_code;

  static constexpr std::size_t kAheadBytes = 64 * 1024;
  static constexpr std::size_t kGatherBytes = 64 * 1024;

  explicit BatchedSocket(tcp::socket&& socket) : tcp::socket(std::move(socket)) {}
  BatchedSocket(BatchedSocket&&) = default;
  BatchedSocket& operator=(BatchedSocket&&) = default;

  // Whether the next write is kept for the one after it. Cleared by that write.
  void Gather(bool more) { gather_next_ = more; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(error_code, std::size_t)>(
        ReadOp<MutableBuffers>{this, buffers}, token, static_cast<tcp::socket&>(*this));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    const std::size_t size = boost::asio::buffer_size(buffers);
    const bool gather = gather_next_ && gathered_.size() + size <= kGatherBytes;
    gather_next_ = false;
    if (gather) {
      const std::size_t at = gathered_.size();
      gathered_.resize(at + size);
      boost::asio::buffer_copy(boost::asio::buffer(gathered_.data() + at, size), buffers);
      return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
          [this](auto handler, std::size_t n) {
            boost::asio::post(get_executor(),
                              boost::asio::append(std::move(handler), error_code{}, n));
          },
          token, size);
    }
    if (gathered_.empty()) return tcp::socket::async_write_some(buffers, std::forward<Token>(token));
    return boost::asio::async_compose<Token, void(error_code, std::size_t)>(
        FlushOp<ConstBuffers>{this, buffers, size}, token, static_cast<tcp::socket&>(*this));
  }

 private:
  template <class MutableBuffers>
  struct ReadOp {
    BatchedSocket* socket;
    MutableBuffers buffers;
    enum { kStart, kDirect, kAhead, kDone } state = kStart;
    std::size_t asked = 0;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
      BatchedSocket& s = *socket;
      switch (state) {
        case kStart:
          asked = boost::asio::buffer_size(buffers);
          if (s.ahead_at_ < s.ahead_.size()) {
            // Handed out from memory, never inside the caller's own call.
            n = s.takeAhead(buffers);
            state = kDone;
            boost::asio::post(s.get_executor(), boost::asio::append(std::move(self), ec, n));
            return;
          }
          if (!s.burst_ || asked == 0 || asked >= kAheadBytes) {
            state = kDirect;
            s.tcp::socket::async_read_some(buffers, std::move(self));
            return;
          }
          state = kAhead;
          s.ahead_.resize(kAheadBytes);
          s.ahead_at_ = 0;
          s.tcp::socket::async_read_some(boost::asio::buffer(s.ahead_), std::move(self));
          return;
        case kDirect:
          s.afterRead(ec, n, asked);
          self.complete(ec, n);
          return;
        case kAhead:
          s.afterRead(ec, n, kAheadBytes);
          s.ahead_.resize(n);
          n = s.takeAhead(buffers);
          self.complete(ec, n);
          return;
        case kDone:
          self.complete(ec, n);
          return;
      }
    }
  };

  template <class ConstBuffers>
  struct FlushOp {
    BatchedSocket* socket;
    ConstBuffers buffers;
    std::size_t size;
    bool started = false;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t = 0) {
      BatchedSocket& s = *socket;
      if (!started) {
        started = true;
        boost::asio::async_write(
            static_cast<tcp::socket&>(s),
            boost::beast::buffers_cat(boost::asio::const_buffer(s.gathered_.data(),
                                                                s.gathered_.size()),
                                      buffers),
            std::move(self));
        return;
      }
      // The memory goes with the burst: an idle connection keeps none.
      std::vector<char>().swap(s.gathered_);
      self.complete(ec, ec ? 0 : size);
    }
  };

  // What a read tells of the socket: a full read likely left more behind; a short one drained
  // it, and nothing may be sent back at once, so the peer is not left waiting for the ACK.
  void afterRead(const error_code& ec, std::size_t n, std::size_t asked) {
    burst_ = !ec && n == asked;
    if (!ec && n < asked) ackNow(native_handle());
  }

  template <class MutableBuffers>
  std::size_t takeAhead(const MutableBuffers& buffers) {
    const std::size_t n = boost::asio::buffer_copy(
        buffers, boost::asio::buffer(ahead_.data() + ahead_at_, ahead_.size() - ahead_at_));
    ahead_at_ += n;
    if (ahead_at_ == ahead_.size()) {
      std::vector<char>().swap(ahead_);
      ahead_at_ = 0;
    }
    return n;
  }

  std::vector<char> ahead_;  // read but not yet handed out, from ahead_at_ on
  std::size_t ahead_at_ = 0;
  bool burst_ = false;
  std::vector<char> gathered_;  // written by the caller, not yet sent
  bool gather_next_ = false;
};

}  // namespace quillport::net::detail
