#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>

#include <cstddef>
#include <utility>

namespace quillport::net::detail {

// Whether `next` holds more of what the peer sent, already taken from the system (a TLS
// stream's further records, say). Overloads for such streams are found by argument-dependent
// lookup; a socket holds nothing.
template <class Next>
bool HasUnreadInput(Next& /*next*/) {
  return false;
}

// A stream that reads ahead of its caller while the peer is sending a stream of data, so that
// one system read serves many WebSocket frames; the WebSocket layer alone asks for at most a
// TCP frame's worth at a time. Reading ahead starts only after a read filled all it was given
// (the peer had more to send) and stops after a read that did not: an idle connection waits
// reading straight into its caller's buffer, holding no buffer of its own. Over TLS, which
// gives one record a read, the records the TLS layer already holds count as more to read.
template <class Next>
class ReadAheadStream {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  static constexpr std::size_t kReadAhead = 64 * 1024;

  explicit ReadAheadStream(Next&& next) : next_(std::move(next)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // Whether bytes the peer sent are read from the system but not yet taken by a caller.
  bool HoldsUnread() { return ahead_.size() > 0 || HasUnreadInput(next_); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        ReadOp<MutableBuffers>{*this, buffers}, token, next_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  template <class MutableBuffers>
  struct ReadOp {
    enum class Step { kStart, kFromBuffer, kDirect, kAhead };

    ReadAheadStream& stream;
    MutableBuffers buffers;
    Step step = Step::kStart;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      switch (step) {
        case Step::kStart:
          return start(self);
        case Step::kFromBuffer:
          return self.complete(ec, stream.take(buffers));
        case Step::kDirect:
          stream.streaming_ =
              !ec && (n == boost::asio::buffer_size(buffers) || HasUnreadInput(stream.next_));
          return self.complete(ec, n);
        case Step::kAhead:
          stream.ahead_.commit(n);
          stream.streaming_ = !ec && (n == kReadAhead || HasUnreadInput(stream.next_));
          if (ec) stream.releaseIfDrained();
          return self.complete(ec, ec ? 0 : stream.take(buffers));
      }
    }

    template <class Self>
    void start(Self& self) {
      if (stream.ahead_.size() > 0) {
        // Never completes inside the caller's own call.
        step = Step::kFromBuffer;
        return boost::asio::post(stream.get_executor(), std::move(self));
      }
      if (!stream.streaming_ || boost::asio::buffer_size(buffers) >= kReadAhead) {
        step = Step::kDirect;
        return stream.next_.async_read_some(buffers, std::move(self));
      }
      step = Step::kAhead;
      stream.next_.async_read_some(stream.ahead_.prepare(kReadAhead), std::move(self));
    }
  };

  // Moves what the buffer holds into `buffers`.
  template <class MutableBuffers>
  std::size_t take(const MutableBuffers& buffers) {
    const std::size_t n = boost::asio::buffer_copy(buffers, ahead_.data());
    ahead_.consume(n);
    releaseIfDrained();
    return n;
  }

  void releaseIfDrained() {
    if (ahead_.size() == 0 && !streaming_) ahead_ = boost::beast::flat_buffer();
  }

  Next next_;
  boost::beast::flat_buffer ahead_;
  bool streaming_ = false;  // the last read filled all it was given
};

// Found by argument-dependent lookup from the WebSocket layer: the closing exchange is the next
// layer's, with its deadline; what was read ahead is discarded like the rest of what comes.
template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, ReadAheadStream<Next>& stream,
                    Handler&& handler) {
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace quillport::net::detail
