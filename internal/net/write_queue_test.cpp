// The write queue's order and reports when the socket sends queued messages together.

#include "internal/net/write_queue.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <utility>
#include <vector>

#include "internal/net/errors.h"

namespace quillport::net {
namespace {

// A socket that records what it was asked to write; the test ends each write.
class RecordingSocket : public WriteQueue::Socket {
 public:
  void StartWrite(Outgoing& item, bool more_follow) override {
    started.push_back(item.data + (more_follow ? "+" : ""));
  }
  void CloseNow() override { closed = true; }
  std::string LogName() const override { return "test socket"; }

  std::vector<std::string> started;  // each message, "+" when more follow it
  bool closed = false;
};

class WriteQueueTest : public ::testing::Test {
 protected:
  WriteQueueTest() { loop_->Start(); }
  ~WriteQueueTest() override { loop_->Finish(); }

  // Runs `fn` on the queue's strand and waits for it.
  template <class Fn>
  void onStrand(Fn fn) {
    std::promise<void> done;
    loop_->Post([&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }
  // Queues each message from the strand, all at once; their reports go to `reports_`.
  void queue(std::vector<std::pair<MessageType, std::string>> messages) {
    onStrand([&] {
      for (auto& [type, data] : messages) {
        queue_.Enqueue(owner_, Outgoing{type, data, 0, {}, [this, data](Error err) {
                                          reports_.push_back(data + ": " +
                                                             (err ? err.Message() : "ok"));
                                        }});
      }
    });
    onStrand([] {});  // the queued messages have arrived
  }
  void written(Error err = {}) {
    onStrand([&] { queue_.Written(err); });
  }

  std::shared_ptr<EventLoop> loop_ = std::make_shared<EventLoop>("test", true);
  std::shared_ptr<int> owner_ = std::make_shared<int>();
  RecordingSocket socket_;
  WriteQueue queue_{loop_, loop_->Context().get_executor(), socket_, 1 << 20};
  std::vector<std::string> reports_;
};

TEST_F(WriteQueueTest, AMessageHeldBackForTheNextIsReportedWithIt) {
  queue({{kTextMessage, "a"}, {kTextMessage, "b"}, {kTextMessage, "c"}, {kCloseMessage, ""}});
  // "a" started alone, before the rest came; a close is never held back for what follows.
  written();
  EXPECT_EQ(reports_, std::vector<std::string>{"a: ok"});
  written();  // "b" is only held back
  EXPECT_EQ(reports_, std::vector<std::string>{"a: ok"});
  written();  // "c" went, and "b" with it
  EXPECT_EQ(reports_, (std::vector<std::string>{"a: ok", "b: ok", "c: ok"}));
  EXPECT_EQ(socket_.started, (std::vector<std::string>{"a", "b+", "c", ""}));
}

TEST_F(WriteQueueTest, HeldBackMessagesShareTheFailureOfTheWriteThatCarriesThem) {
  queue({{kBinaryMessage, "a"}, {kBinaryMessage, "b"}, {kBinaryMessage, "c"}});
  written();
  written();
  written(Error::New("broken pipe"));
  EXPECT_EQ(reports_, (std::vector<std::string>{"a: ok", "b: broken pipe", "c: broken pipe"}));

  // A peer that stopped reading: the socket is closed while one message is held back and the
  // one to carry it is on its way; neither reached the peer.
  reports_.clear();
  queue({{kBinaryMessage, "d"}, {kBinaryMessage, "e"}, {kBinaryMessage, "f"},
         {kBinaryMessage, "g"}});
  written();  // "d"
  written();  // "e" held back for "f"
  queue({{kBinaryMessage, std::string(1 << 20, 'x')}});
  EXPECT_TRUE(socket_.closed);
  written();  // "f" went as the socket closed
  const std::string closed = ": " + ErrClosed.Message();
  EXPECT_EQ(reports_, (std::vector<std::string>{"d: ok", "g" + closed,
                                                std::string(1 << 20, 'x') + closed, "e" + closed,
                                                "f" + closed}));
  EXPECT_EQ(socket_.started,
            (std::vector<std::string>{"a", "b+", "c", "d", "e+", "f+"}));
}

}  // namespace
}  // namespace quillport::net
