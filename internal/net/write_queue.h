#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/net/event_loop.h"
#include "internal/net/message_conn.h"

namespace quillport::net {

// One message waiting to be written.
struct Outgoing {
  MessageType type = kBinaryMessage;
  std::string data;
  std::uint16_t code = 0;  // close messages
  std::string reason;      // close messages
  // The write's result, on the connection's strand.
  std::function<void(Error)> done;

  std::size_t Bytes() const { return data.size() + reason.size(); }
};

// A connection's outgoing messages, written one at a time in the order queued on the
// connection's strand: the connection's write lock. Messages may be queued from any thread.
// At most `max_bytes` may wait unwritten: a peer that stops reading is closed and what it was
// sent is dropped, with one log line. A write that throws ends the connection the same way.
//
// Every call that may run later takes `owner`, the connection, which the queue keeps alive
// until that work is done.
class WriteQueue {
 public:
  struct Hooks {
    // Writes one message to the socket; on the strand, never two at once.
    std::function<boost::asio::awaitable<Error>(Outgoing&)> write;
    // Closes the socket at once; on the strand.
    std::function<void()> close_now;
  };

  // `name` starts the log lines ("WebSocket / from 127.0.0.1:50000"); `task_name` names the
  // writer in the line of an exception that escaped it.
  WriteQueue(std::shared_ptr<EventLoop> loop, boost::asio::any_io_executor strand, Hooks hooks,
             std::size_t max_bytes, std::string name, const char* task_name);

  // Queues `item` and returns at once; once the loop is finishing, `item.done` gets ErrClosed
  // at once instead.
  void Enqueue(std::shared_ptr<void> owner, Outgoing item);
  // Queues `item` and resumes the caller on its own executor once the item is written.
  boost::asio::awaitable<Error> Write(std::shared_ptr<void> owner, Outgoing item);
  // Refuses further messages and closes the socket; messages still queued fail with ErrClosed.
  void Close(std::shared_ptr<void> owner);
  // The same, on the strand.
  void CloseOnStrand();

 private:
  void push(std::shared_ptr<void> owner, Outgoing item);
  void drop();
  boost::asio::awaitable<void> writeLoop(std::shared_ptr<void> owner);

  std::shared_ptr<EventLoop> loop_;
  boost::asio::any_io_executor strand_;
  Hooks hooks_;
  std::size_t max_bytes_;
  std::string name_;
  const char* task_name_;
  // Strand only.
  std::deque<Outgoing> queue_;
  std::size_t queued_bytes_ = 0;  // queued or being written
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace quillport::net
