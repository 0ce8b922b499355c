/*
 * Turns queued messages into WebSocket frames for one gather write. The constructor walks the list
 * twice, first to size the storage, then to write headers and record buffers in queue order.
 * Message payloads are not copied, so the list items must stay alive and unchanged until the write
 * ends.
 */
#include "internal/net/outgoing_frames.h"

#include <algorithm>
#include <cstdint>

namespace quillport::net::detail {
namespace {

constexpr std::size_t kLongestHeader = 10;
// A control frame carries at most 125 payload bytes, and the close code takes two.
constexpr std::size_t kLongestReason = 123;

void appendHeader(std::string& out, MessageType type, std::uint64_t length) {
  out.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(type)));
  if (length < 126) {
    out.push_back(static_cast<char>(length));
    return;
  }
  // Lengths from 126 up follow a marker byte, high byte first: 300 gives 126, 0x01, 0x2c.
  const int bytes = length <= 0xffff ? 2 : 8;
  out.push_back(static_cast<char>(bytes == 2 ? 126 : 127));
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(length >> (8 * i)));
}

}  // namespace

OutgoingFrames::OutgoingFrames(std::list<Outgoing>::iterator first, std::size_t count) {
  // Room for everything first: the buffers point into the text, which then never moves.
  std::size_t own = 0;
  auto item = first;
  for (std::size_t i = 0; i < count; ++i, ++item) {
    own += kLongestHeader + (item->type == kCloseMessage ? 2 + kLongestReason : 0);
  }
  // An upper bound: ten bytes per header, 125 more per close message.
  own_.reserve(own);
  buffers_.reserve(count * 2);
  item = first;
  for (std::size_t i = 0; i < count; ++i, ++item) {
    const std::size_t begin = own_.size();
    if (item->type == kCloseMessage) {
      // No code, no payload.
      const std::size_t reason =
          item->code == 0 ? 0 : std::min(item->reason.size(), kLongestReason);
      appendHeader(own_, kCloseMessage, item->code == 0 ? 0 : 2 + reason);
      if (item->code != 0) {
        own_.push_back(static_cast<char>(item->code >> 8));
        own_.push_back(static_cast<char>(item->code & 0xff));
        own_.append(item->reason, 0, reason);
      }
    } else {
      appendHeader(own_, item->type, item->data.size());
    }
    // Covers the header and, for a close message, its payload too.
    buffers_.emplace_back(own_.data() + begin, own_.size() - begin);
    if (item->type != kCloseMessage && !item->data.empty()) {
      buffers_.emplace_back(item->data.data(), item->data.size());
    }
  }
}

}  // namespace quillport::net::detail
