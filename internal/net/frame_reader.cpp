#include "internal/net/frame_reader.h"

#include <boost/beast/websocket/detail/frame.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>

namespace quillport::net::detail {
namespace {

namespace websocket = boost::beast::websocket;
using websocket::error;

constexpr std::uint16_t kProtocolError = websocket::close_code::protocol_error;
constexpr std::uint16_t kBadPayload = websocket::close_code::bad_payload;
constexpr std::uint16_t kTooBig = websocket::close_code::too_big;

enum Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

bool isControl(std::uint8_t opcode) { return opcode >= 0x8; }
bool isReserved(std::uint8_t opcode) { return (opcode > 0x2 && opcode < 0x8) || opcode > 0xA; }

std::uint64_t bigEndian(const unsigned char* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// The sizes a frame header announces: the header's own, and the payload's 7-bit field.
struct Sizes {
  std::size_t header = 0;  // 0: not all here
  std::uint8_t length7 = 0;
};

Sizes headerSizes(std::string_view bytes) {
  if (bytes.size() < 2) return {};
  const auto b1 = static_cast<unsigned char>(bytes[1]);
  Sizes s;
  s.length7 = b1 & 0x7f;
  s.header = 2 + (s.length7 == 126 ? 2 : s.length7 == 127 ? 8 : 0) + ((b1 & 0x80) ? 4 : 0);
  if (bytes.size() < s.header) s.header = 0;
  return s;
}

}  // namespace

std::string FrameReader::TakeMessage() {
  std::string out = std::move(message_);
  message_ = std::string();
  return out;
}

FrameReader::Event FrameReader::fail(boost::system::error_code ec, std::uint16_t close_code) {
  error_ = ec;
  error_close_code_ = close_code;
  return Event::kError;
}

std::size_t FrameReader::failHeader(boost::system::error_code ec, std::uint16_t close_code) {
  fail(ec, close_code);
  return 0;
}

// The checks and their order are the WebSocket layer's, so that a peer breaking several rules
// at once hears the same error.
std::size_t FrameReader::readHeader(std::string_view bytes) {
  const Sizes s = headerSizes(bytes);
  if (s.header == 0) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::uint8_t opcode = p[0] & 0x0f;
  const bool fin = (p[0] & 0x80) != 0;
  const bool reserved_bits = (p[0] & 0x70) != 0;
  const bool masked = (p[1] & 0x80) != 0;
  if (isControl(opcode) && s.length7 > 125)
    return failHeader(error::bad_control_size, kProtocolError);
  if (opcode == kText || opcode == kBinary) {
    if (continuing_) return failHeader(error::bad_data_frame, kProtocolError);
    if (reserved_bits) return failHeader(error::bad_reserved_bits, kProtocolError);
  } else if (opcode == kContinuation) {
    if (!continuing_) return failHeader(error::bad_continuation, kProtocolError);
    if (reserved_bits) return failHeader(error::bad_reserved_bits, kProtocolError);
  } else {
    if (isReserved(opcode)) return failHeader(error::bad_opcode, kProtocolError);
    if (!fin) return failHeader(error::bad_control_fragment, kProtocolError);
    if (reserved_bits) return failHeader(error::bad_reserved_bits, kProtocolError);
  }
  if (!masked) return failHeader(error::bad_unmasked_frame, kProtocolError);
  // A control frame is taken whole.
  if (isControl(opcode) && bytes.size() < s.header + s.length7) return 0;

  std::uint64_t length = s.length7;
  if (s.length7 == 126) {
    length = bigEndian(p + 2, 2);
    if (length < 126) return failHeader(error::bad_size, kProtocolError);
  } else if (s.length7 == 127) {
    length = bigEndian(p + 2, 8);
    if (length < 65536) return failHeader(error::bad_size, kProtocolError);
  }
  std::memcpy(key_.data(), p + s.header - 4, 4);
  key_offset_ = 0;
  if (!isControl(opcode)) {
    if (opcode != kContinuation) {
      type_ = opcode == kText ? kTextMessage : kBinaryMessage;
      message_.clear();
      utf8_.reset();
    }
    const std::uint64_t size = message_.size();  // of the message so far
    if (size > std::numeric_limits<std::uint64_t>::max() - length) {
      return failHeader(error::message_too_big, kTooBig);
    }
    if (max_message_bytes_ != 0 &&
        (size > max_message_bytes_ || length > max_message_bytes_ - size)) {
      return failHeader(error::message_too_big, kTooBig);
    }
    continuing_ = !fin;
  }
  in_frame_ = true;
  fin_ = fin;
  opcode_ = opcode;
  remain_ = length;
  return s.header;
}

// Eight bytes at a time: a stream of audio frames is mostly this.
void FrameReader::unmask(char* p, std::size_t n) {
  std::array<std::uint8_t, 8> rotated{};
  for (std::size_t i = 0; i < 8; ++i) rotated[i] = key_[(key_offset_ + i) & 3];
  std::uint64_t key8 = 0;
  std::memcpy(&key8, rotated.data(), 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, p + i, 8);
    word ^= key8;
    std::memcpy(p + i, &word, 8);
  }
  for (; i < n; ++i) p[i] = static_cast<char>(p[i] ^ rotated[i & 7]);
  key_offset_ = (key_offset_ + n) & 3;
}

FrameReader::Event FrameReader::controlFrame(std::string_view payload) {
  control_.assign(payload);
  unmask(control_.data(), control_.size());
  if (opcode_ == kPing) return Event::kPing;
  if (opcode_ == kPong) return Event::kPong;
  // A close frame: nothing, or a valid code and a UTF-8 reason.
  close_code_ = 0;
  if (control_.empty()) return Event::kClose;
  if (control_.size() == 1) return fail(error::bad_close_size, kProtocolError);
  close_code_ = static_cast<std::uint16_t>(
      bigEndian(reinterpret_cast<const unsigned char*>(control_.data()), 2));
  if (!websocket::detail::is_valid_close_code(close_code_)) {
    return fail(error::bad_close_code, kProtocolError);
  }
  control_.erase(0, 2);
  if (!websocket::detail::check_utf8(control_.data(), control_.size())) {
    return fail(error::bad_close_payload, kProtocolError);
  }
  return Event::kClose;
}

FrameReader::Event FrameReader::Read(std::string_view bytes, std::size_t& used) {
  used = 0;
  for (;;) {
    if (!in_frame_) {
      const std::size_t header = readHeader(bytes.substr(used));
      if (header == 0) return error_ ? Event::kError : Event::kNeedMore;
      used += header;
      if (isControl(opcode_)) {
        in_frame_ = false;
        const auto length = static_cast<std::size_t>(remain_);
        const Event event = controlFrame(bytes.substr(used, length));
        used += length;
        return event;
      }
    }
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remain_, bytes.size() - used));
    if (n > 0) {
      const std::size_t at = message_.size();
      try {
        message_.append(bytes.data() + used, n);
      } catch (const std::exception&) {  // no memory, or more than a string holds
        message_ = std::string();
        return Event::kOutOfMemory;
      }
      char* out = message_.data() + at;
      unmask(out, n);
      used += n;
      remain_ -= n;
      if (type_ == kTextMessage && !utf8_.write(reinterpret_cast<const std::uint8_t*>(out), n)) {
        return fail(error::bad_frame_payload, kBadPayload);
      }
    }
    if (remain_ > 0) return Event::kNeedMore;
    in_frame_ = false;
    if (!fin_) continue;
    if (type_ == kTextMessage && !utf8_.finish())
      return fail(error::bad_frame_payload, kBadPayload);
    return Event::kMessage;
  }
}

}  // namespace quillport::net::detail
