#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <optional>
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

// A connection's outgoing messages, written in the order queued on the connection's strand:
// the connection's write lock. What has queued up while a write was under way goes out in the
// next write together, one system call for many messages. Messages may be queued from any
// thread.
// At most `max_bytes` may wait unwritten: a peer that stops reading is closed and what it was
// sent is dropped, with one log line. A write that throws ends the connection the same way.
//
// Every call that may run later takes `owner`, the connection, which the queue keeps alive
// until that work is done.
class WriteQueue {
 public:
  // The connection's socket as the queue drives it; on the strand.
  class Socket {
   public:
    // Starts writing the `count` messages from `first` on, in one go, then calls Written on
    // the queue, never before returning; the connection keeps itself alive until then. The
    // messages stay in place until then. Text, binary and pong messages come several at a
    // time; any other kind alone.
    virtual void StartWrite(std::list<Outgoing>::iterator first, std::size_t count) = 0;
    // For a text, binary or pong message alone in the queue: writes it at once and returns the
    // result when the system takes it whole without waiting; otherwise starts writing it (or
    // what is left of it) as StartWrite does and returns nothing.
    virtual std::optional<Error> TryWrite(std::list<Outgoing>::iterator item) {
      StartWrite(item, 1);
      return std::nullopt;
    }
    // Closes the socket at once.
    virtual void CloseNow() = 0;
    // What starts the queue's log lines ("WebSocket / from 127.0.0.1:50000").
    virtual std::string LogName() const = 0;

   protected:
    ~Socket() = default;
  };

  WriteQueue(std::shared_ptr<EventLoop> loop, boost::asio::any_io_executor strand, Socket& socket,
             std::size_t max_bytes);

  // Queues `item` and returns at once; once the loop is finishing, `item.done` gets ErrClosed
  // at once instead.
  void Enqueue(std::shared_ptr<void> owner, Outgoing item);
  // Queues `item` and resumes the caller on its own executor once the item is written. Called on
  // the connection's own thread, an idle queue starts the write at once.
  boost::asio::awaitable<Error> Write(std::shared_ptr<void> owner, Outgoing item);
  // Write, but on the connection's own thread with nothing queued or on its way, a text, binary
  // or pong message that the system takes whole at once is written right here and the writer
  // goes on without a hand-off to the event loop.
  boost::asio::awaitable<Error> WriteAtOnce(std::shared_ptr<void> owner, Outgoing item);
  // For a writer with more messages at hand: on the connection's own thread, with nothing on its
  // way to the queue, queues `item` (taking it) without starting a write and returns true, so
  // that the writer's next Write sends them all at once; should none come, the write starts
  // once the calling handler returns. Elsewhere returns false and leaves `item` alone. Its
  // result is not reported: a failed write fails the writer's next Write too.
  bool QueueAhead(const std::shared_ptr<void>& owner, Outgoing& item);
  // The same for a message of `type` with `data`, taken only when true.
  bool QueueAhead(const std::shared_ptr<void>& owner, MessageType type, std::string& data);
  // Refuses further messages and closes the socket; messages still queued fail with ErrClosed.
  void Close(std::shared_ptr<void> owner);
  // The same, on the strand.
  void CloseOnStrand();
  // The end of the write StartWrite began; on the strand.
  void Written(Error err);

 private:
  // Runs `fn` on the strand, counted in posted_ until it runs; false once the loop is finishing.
  template <typename Fn>
  bool post(std::shared_ptr<void> owner, Fn fn);
  // Queues `item` and, when `start`, starts writing if no write is under way.
  void push(Outgoing item, bool start = true);
  void writeFront();
  // Waits for the write TryWrite left under way.
  boost::asio::awaitable<Error> writingNow();
  // A write that could not start: the `count` messages being written fail with the exception's
  // text, the connection closes.
  Error failedStart(std::size_t count, const std::exception& e);
  // Forgets the messages of a finished write and tells their writers.
  void complete(std::list<Outgoing>& batch, const Error& err);
  // Closes the connection and fails what is queued but not being written.
  void drop();
  // Fails the messages from position `first` on with ErrClosed.
  void failFrom(std::size_t first);

  std::shared_ptr<EventLoop> loop_;
  boost::asio::any_io_executor strand_;
  Socket& socket_;
  std::size_t max_bytes_;
  std::atomic<std::size_t> posted_ = 0;  // messages and closes on their way to the strand
  // Strand only.
  // The first writing_ entries are being written. A list, not a deque: an idle connection then
  // holds no block of entries, and an entry stays in place while it is written.
  std::list<Outgoing> queue_;
  std::size_t queued_bytes_ = 0;  // queued or being written
  std::size_t writing_ = 0;
  bool kick_posted_ = false;  // a start is posted for what QueueAhead queued
  bool closed_ = false;
};

}  // namespace quillport::net
