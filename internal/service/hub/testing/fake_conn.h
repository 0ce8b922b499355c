#pragma once

// An in-memory connection for tests: records what is written and closed, and can fail or
// stall writes on demand.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/net/message_conn.h"
#include "internal/service/hub/hub.h"

namespace quillport::hub::testing {

struct Written {
  MessageType type{};
  std::string data;
  bool operator==(const Written&) const = default;
};

class FakeConn : public net::WebSocketConn {
 public:
  FakeConn() = default;
  ~FakeConn() override;

  Error Close() override;
  boost::asio::awaitable<Error> WriteMessage(MessageType type, std::string data) override;
  // Queues nothing ahead: every write is a WriteMessage, recorded as such.
  bool QueueAhead(MessageType /*type*/, std::string& /*data*/) override { return false; }
  void Enqueue(MessageType type, std::string data, std::function<void(Error)> done = {}) override;

  // The write with this 0-based index and every later one fail with `err` (a broken stream).
  void FailFrom(std::size_t index, Error err);
  // While held, writes are recorded but their completions wait for ReleaseCompletions.
  void HoldCompletions();
  void ReleaseCompletions();
  // Completions run on `ex` instead of inline, as they would on a connection's strand.
  void CompleteOn(boost::asio::any_io_executor ex);
  // Every Close and WriteMessage checks from another thread that `hub`'s mutex is free.
  void WatchHub(std::shared_ptr<Hub> hub);

  // Writes that succeeded, in queue order.
  std::vector<Written> Writes() const;
  std::size_t Attempts() const;
  int Closes() const;
  std::size_t HeldCompletions() const;
  // True when a close or a network write happened while the hub mutex was held.
  bool SawHubLocked() const;
  bool WaitForWrites(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool WaitForHeld(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  void complete(std::function<void(Error)> done, Error err);
  void probeHub();

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Written> writes_;
  std::size_t attempts_ = 0;
  int closes_ = 0;
  std::optional<std::size_t> fail_from_;
  Error fail_err_;
  bool hold_ = false;
  std::vector<std::pair<std::function<void(Error)>, Error>> held_;
  std::optional<boost::asio::any_io_executor> complete_on_;
  std::weak_ptr<Hub> watched_;  // weak: the hub may hold this connection
  bool saw_hub_locked_ = false;
  std::vector<std::thread> probes_;
};

// Runs one awaitable to completion on a fresh io_context on the calling thread.
template <typename T>
T RunAwaitable(boost::asio::awaitable<T> task) {
  boost::asio::io_context ioc;
  std::optional<T> result;
  boost::asio::co_spawn(
      ioc, [&]() -> boost::asio::awaitable<void> { result = co_await std::move(task); },
      boost::asio::detached);
  ioc.run();
  return std::move(*result);
}

}  // namespace quillport::hub::testing
