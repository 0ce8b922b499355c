#pragma once

#include <boost/beast/websocket/detail/utf8_checker.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/net/message_conn.h"

namespace quillport::net::detail {

// The frames a WebSocket client sends to a server, taken apart without any I/O: the connection
// hands it what it has read, and it says what that holds. Every complete message in one read is
// found in one pass, with no wait between them. It checks what a server must (masking, opcodes,
// reserved bits, control-frame sizes, fragmentation, close codes, UTF-8 in text) and fails with
// the WebSocket layer's own error codes, whose texts the log shows.
class FrameReader {
 public:
  enum class Event {
    kNeedMore,     // all of `bytes` is taken; what follows is not here yet
    kMessage,      // a whole text or binary message: Type(), TakeMessage()
    kPing,         // Payload()
    kPong,         // Payload()
    kClose,        // the peer's close frame: CloseCode() (0: none), Payload() (its reason)
    kError,        // Error(), and the close code to send back: ErrorCloseCode()
    kOutOfMemory,  // no memory for the message; nothing more can be read
  };

  // `max_message_bytes` bounds a message's total size, checked from each frame header before
  // its payload is taken; 0 means no bound.
  explicit FrameReader(std::size_t max_message_bytes) : max_message_bytes_(max_message_bytes) {}

  // Takes what it can from the front of `bytes`, up to the first event; `used` says how much.
  Event Read(std::string_view bytes, std::size_t& used);

  MessageType Type() const { return type_; }
  std::string TakeMessage();
  const std::string& Payload() const { return control_; }
  std::uint16_t CloseCode() const { return close_code_; }
  const boost::system::error_code& Error() const { return error_; }
  std::uint16_t ErrorCloseCode() const { return error_close_code_; }

 private:
  Event fail(boost::system::error_code ec, std::uint16_t close_code);
  std::size_t failHeader(boost::system::error_code ec, std::uint16_t close_code);
  // Unmasks `n` payload bytes in place, going on from where the last ones ended in the key.
  void unmask(char* p, std::size_t n);
  // Reads a frame header from the front of `bytes`: its size, or 0 when more is needed or it
  // failed (then error_ is set).
  std::size_t readHeader(std::string_view bytes);
  Event controlFrame(std::string_view payload);

  const std::size_t max_message_bytes_;
  // The frame being read.
  bool in_frame_ = false;
  bool fin_ = false;
  std::uint8_t opcode_ = 0;
  std::uint64_t remain_ = 0;  // payload bytes still to come
  std::array<std::uint8_t, 4> key_{};
  std::size_t key_offset_ = 0;  // where in the key the next payload byte is unmasked
  // The message being assembled.
  bool continuing_ = false;  // a data frame without FIN came, its continuation is due
  MessageType type_ = kBinaryMessage;
  std::string message_;
  boost::beast::websocket::detail::utf8_checker utf8_;
  // The last control frame and failure.
  std::string control_;
  std::uint16_t close_code_ = 0;
  boost::system::error_code error_;
  std::uint16_t error_close_code_ = 0;
};

}  // namespace quillport::net::detail
