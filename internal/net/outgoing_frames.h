#pragma once

#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <list>
#include <span>
#include <string>
#include <vector>

#include "internal/net/write_queue.h"

namespace quillport::net::detail {

// Server frames (final, unmasked) for messages of the write queue, laid out for one gather
// write: the headers (and close frames' payloads) here, every other payload where its message
// keeps it. Kept until the write ends.
class OutgoingFrames {
 public:
  // The `count` messages from `first` on: text, binary, pong and close messages, their type
  // being their opcode. A close message's payload is its code and at most 123 bytes of reason.
  OutgoingFrames(std::list<Outgoing>::iterator first, std::size_t count);

  std::span<const boost::asio::const_buffer> Buffers() const { return buffers_; }

 private:
  std::string own_;
  std::vector<boost::asio::const_buffer> buffers_;
};

}  // namespace quillport::net::detail
