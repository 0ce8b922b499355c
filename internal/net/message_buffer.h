#pragma once

#include <boost/beast/core/flat_buffer.hpp>

#include <cstddef>
#include <new>
#include <stdexcept>

namespace quillport::net::detail {

// Where one incoming WebSocket message is assembled. The WebSocket layer makes room for a frame
// before the peer has sent one, and an idle connection keeps that room while it waits; so an
// empty buffer offers only room for a short command (most TCI commands are well under 128
// bytes), and grows once the message has started.
class MessageBuffer {
 public:
  using const_buffers_type = boost::beast::flat_buffer::const_buffers_type;
  using mutable_buffers_type = boost::beast::flat_buffer::mutable_buffers_type;

  static constexpr std::size_t kFirstRoom = 128;

  std::size_t size() const { return buffer_.size(); }
  std::size_t max_size() const { return buffer_.size() == 0 ? kFirstRoom : buffer_.max_size(); }
  std::size_t capacity() const { return buffer_.capacity(); }
  const_buffers_type data() const { return buffer_.data(); }
  const_buffers_type cdata() const { return buffer_.cdata(); }
  mutable_buffers_type data() { return buffer_.data(); }
  // Out of memory is a length error, which the WebSocket layer turns into a failed read of
  // this connection: thrown on, it would leave the event loop, not this connection.
  mutable_buffers_type prepare(std::size_t n) {
    try {
      return buffer_.prepare(n);
    } catch (const std::bad_alloc&) {
      out_of_memory_ = true;
      throw std::length_error("out of memory");
    }
  }
  void commit(std::size_t n) { buffer_.commit(n); }
  void consume(std::size_t n) { buffer_.consume(n); }

  void clear() {
    buffer_.clear();
    out_of_memory_ = false;
  }
  // Gives the memory back (after a failure, say).
  void release() { buffer_ = boost::beast::flat_buffer(); }
  // Whether the message being read found no memory for its bytes.
  bool OutOfMemory() const { return out_of_memory_; }

 private:
  boost::beast::flat_buffer buffer_;
  bool out_of_memory_ = false;
};

}  // namespace quillport::net::detail
