#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <string>

#include "internal/base/error.h"

namespace quillport::net {

// The kinds of message a connection writes, numbered as WebSocket opcodes. A WebSocket
// connection writes its pongs itself.
enum MessageType : std::int64_t {
  kTextMessage = 1,
  kBinaryMessage = 2,
  kCloseMessage = 8,
  kPongMessage = 10,
};

// A connection the hub writes to and closes on behalf of other readers. Each connection has
// exactly one reader (its own coroutine) and one write queue served on its strand, so writes
// never overlap; the queue is the connection's write lock.
class ClientConn {
 public:
  virtual ~ClientConn() = default;

  // Closes the network connection at once (no close handshake); its reader's pending read
  // then fails. Safe from any thread; errors are for the caller to ignore.
  virtual Error Close() = 0;

  // Queues one message and waits until it has been written; returns the write's error.
  virtual boost::asio::awaitable<Error> WriteMessage(MessageType type, std::string data) = 0;

  // For a writer with more messages at hand (`data` taken only when true): queues one message
  // without waiting and without starting to write, when called on the connection's own thread,
  // so that the writer's next WriteMessage sends them together. False elsewhere: the writer then
  // calls WriteMessage.
  virtual bool QueueAhead(MessageType type, std::string& data) = 0;

  // Queues one message without waiting. Never blocks and never writes on the calling thread,
  // so it may be called with the hub mutex held; messages queued by one thread are written in
  // the order queued. `done`, when given, receives the write's result on the connection's
  // strand.
  virtual void Enqueue(MessageType type, std::string data,
                       std::function<void(Error)> done = {}) = 0;
};

// The WebSocket connection of a control channel, a TCI client or a relay: `type` is the
// WebSocket message type written. A Kenwood client is a ClientConn that writes the bytes raw.
class WebSocketConn : public ClientConn {};

}  // namespace quillport::net
