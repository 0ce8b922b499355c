// Buffering, pairing, relaying and the order of messages across the switch to direct writes.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/service/hub/bridge_pump.h"
#include "internal/service/hub/testing/hub_test_util.h"

namespace quillport::hub::testing {
namespace {

// Drives the hub's buffering, pairing and direct writes through fake connections, then compares
// what each connection received and what was logged. Messages for a client whose relay has not
// come are buffered; RegisterRelay queues them on the relay, and later ones go straight to it. The
// tests check order, the memory caps, failed writes and unknown ids, and that a stalled write
// leaves the hub free. A threaded test at the end repeats the switch from buffer to direct writes
// at random moments. Clients can be added only while a session is active, so one is activated
// first.
std::vector<Written> texts(std::initializer_list<const char*> data) {
  std::vector<Written> out;
  for (const char* d : data) out.push_back({kTextMessage, d});
  return out;
}

// Passes one message through `pump` as a bridge does; the error of a failed flush or write.
boost::asio::awaitable<Error> pass(BridgePump& pump, MessageType type, std::string data) {
  const auto [outcome, err] = co_await pump.Pass(type, std::move(data));
  // EXPECT rather than ASSERT, because ASSERT leaves the function with a plain return, which a
  // coroutine does not allow.
  EXPECT_NE(outcome, BridgePump::Outcome::kOverCap);
  co_return err;
}

// Each test here starts with an active session, since RegisterClient hands out no id without one.
// The ASSERT in SetUp makes a refused activation skip the test body.
class PairingTest : public HubTest {
 protected:
  void SetUp() override { ASSERT_TRUE(hub_->Activate(NewConn(), "Hilltop", "FN31")); }
};

// Messages 1 to 3 sit in the buffer, 4 arrives through BufferClientMessage after the pairing, and
// 5 and 6 follow through the pump. RegisterRelay queues the first three before it releases the
// mutex, so 4, which needs that mutex to find the relay, lands behind them.
TEST_F(PairingTest, BufferedMessagesGoFirstThenDirectWrites) {
  auto relay = NewConn();
  const std::string id = AddClient("tci", NewConn());
  BridgePump bridge(*hub_, id);
  for (const char* m : {"1", "2", "3"}) EXPECT_FALSE(RunAwaitable(pass(bridge, kTextMessage, m)));

  ASSERT_TRUE(hub_->RegisterRelay(id, relay));
  // The pairing is already logged here because these writes complete at once.
  EXPECT_EQ(log_.Messages().back(),
            "Relay connection paired: " + id + " (flushed 3 buffered client messages)");
  // The bridge looked before the pairing and still believes there is no relay.
  hub_->BufferClientMessage(id, kTextMessage, "4");
  for (const char* m : {"5", "6"}) EXPECT_FALSE(RunAwaitable(pass(bridge, kTextMessage, m)));

  EXPECT_EQ(relay->Writes(), texts({"1", "2", "3", "4", "5", "6"}));
  EXPECT_FALSE(relay->SawHubLocked());
}

TEST_F(PairingTest, PairedIsLoggedWhenTheBufferedWritesComplete) {
  auto relay = NewConn();
  relay->HoldCompletions();
  const std::string id = AddClient("tci", NewConn());
  hub_->BufferClientMessage(id, kBinaryMessage, "a");
  hub_->BufferClientMessage(id, kTextMessage, "b");

  ASSERT_TRUE(hub_->RegisterRelay(id, relay));
  // RegisterRelay has returned although neither write has completed: it only queues them. The log
  // line waits for the second completion, which takes the count of outstanding writes from 1 to 0.
  EXPECT_EQ(relay->HeldCompletions(), 2u);
  const auto paired = "Relay connection paired: " + id + " (flushed 2 buffered client messages)";
  EXPECT_NE(log_.Messages().back(), paired);

  relay->ReleaseCompletions();
  EXPECT_EQ(log_.Messages().back(), paired);
  EXPECT_EQ(relay->Writes(), (std::vector<Written>{{kBinaryMessage, "a"}, {kTextMessage, "b"}}));

  // With nothing buffered the pairing is logged at once.
  const std::string other = AddClient("kenwood", NewConn());
  ASSERT_TRUE(hub_->RegisterRelay(other, NewConn()));
  EXPECT_EQ(log_.Messages().back(),
            "Relay connection paired: " + other + " (flushed 0 buffered client messages)");
}

TEST_F(PairingTest, FailedFlushIsLoggedOnceAndThePairingStands) {
  auto relay = NewConn();
  // FailFrom counts writes from zero, so message 1 goes out and 2 and 3 fail. Done runs three
  // times: the second call logs the error, and the third finds the failed flag already set, brings
  // the count to zero and logs the pairing. The 3 in that line is the number buffered, not the
  // number delivered.
  relay->FailFrom(1, Error::New("broken pipe"));
  const std::string id = AddClient("tci", NewConn());
  for (const char* m : {"1", "2", "3"}) hub_->BufferClientMessage(id, kTextMessage, m);
  const std::size_t logged = log_.Messages().size();

  EXPECT_TRUE(hub_->RegisterRelay(id, relay));
  EXPECT_EQ(LogSince(logged),
            (std::vector<std::string>{
                "Error flushing buffered client message for " + id + ": broken pipe",
                "Relay connection paired: " + id + " (flushed 3 buffered client messages)"}));
  EXPECT_EQ(relay->Writes(), texts({"1"}));
  // A failed flush does not undo the pairing; a later direct write meets the connection's error
  // itself.
  EXPECT_EQ(hub_->GetRelayConn(id), relay);
  EXPECT_EQ(RunAwaitable(hub_->WriteToRelay(id, kTextMessage, "4")).Message(), "broken pipe");
}

TEST_F(PairingTest, EachDirectionHoldsAtMostItsCapUntilItIsEmptied) {
  const std::string id = AddClient("tci", NewConn());
  const std::string other = AddClient("tci", NewConn());
  const std::string mib(1024 * 1024, 'm');
  // The 16th MiB would pass the cap with each message's own record.
  for (auto buffer : {&Hub::BufferClientMessage, &Hub::BufferRelayMessage}) {
    // Fifteen messages cost 15 MiB plus 15 records, which leaves too little for a sixteenth. The
    // loop needs a registered id: for an unknown one both methods return no error, and it would
    // never end.
    int held = 0;
    while (!(*hub_.*buffer)(id, kBinaryMessage, mib)) ++held;
    EXPECT_EQ(held, 15);
  }
  EXPECT_EQ(hub_->BufferClientMessage(id, kBinaryMessage, mib).Message(),
            "over 16777216 bytes buffered before its relay came");
  EXPECT_FALSE(hub_->BufferClientMessage(other, kBinaryMessage, mib));  // another client's own
  // With no payload only sizeof(bufferedMsg) is charged per message. The loop guard lets the
  // counter pass a million, so a missing bound fails the check below instead of running on.
  int empty = 0;
  while (!hub_->BufferRelayMessage(other, kTextMessage, "") && empty <= 1'000'000) ++empty;
  EXPECT_LT(empty, 1'000'000);  // a flood of empty messages is bounded too

  // Pairing empties the client's side and the flush the relay's: both hold again.
  auto relay = NewConn();
  ASSERT_TRUE(hub_->RegisterRelay(id, relay));
  EXPECT_EQ(relay->Writes().size(), 15u);
  EXPECT_FALSE(hub_->BufferClientMessage(id, kBinaryMessage, mib));  // written through
  // The flush resets relayBufBytes along with the buffer; if the count stayed at fifteen messages'
  // worth, the next message would be refused.
  EXPECT_FALSE(RunAwaitable(hub_->FlushRelayBuffer(id)));
  EXPECT_FALSE(hub_->BufferRelayMessage(id, kBinaryMessage, mib));
}

TEST_F(PairingTest, AllClientsTogetherHoldAtMostTheOverallCap) {
  const std::string mib(1024 * 1024, 'm');
  // What hold charges for one such message, so that the totals can be compared to the byte.
  const std::size_t cost = sizeof(bufferedMsg) + mib.size();
  // Seventeen clients hold 15 MiB each; the eighteenth finds the overall cap reached.
  std::vector<std::string> ids;
  Error over;
  int held = 0;
  // 17 * 15 = 255 messages cost 255 MiB plus 255 records, so less than 1 MiB of the 256 is left.
  // The eighteenth client has used nothing of its own cap, yet its first message is refused by the
  // second check in hold, and `over` keeps that error.
  for (int client = 0; client < 18; ++client) {
    ids.push_back(AddClient("tci", NewConn()));
    while (!(over = hub_->BufferClientMessage(ids.back(), kBinaryMessage, mib))) ++held;
  }
  EXPECT_EQ(held, 17 * 15);
  EXPECT_EQ(over.Message(),
            "over 268435456 bytes buffered for all clients before their relays came");
  EXPECT_EQ(hub_->BufferedBytes(), held * cost);

  // What a client held is given back when it leaves, pairs, or is torn down with the rest.
  hub_->UnregisterClient(ids[0]);
  ASSERT_TRUE(hub_->RegisterRelay(ids[1], NewConn()));
  // Two clients gave back 15 messages each, one by leaving and one by pairing, so 225 are still
  // counted.
  EXPECT_EQ(hub_->BufferedBytes(), (held - 30) * cost);
  // The eighteenth client, refused before, can now fill its own cap, which brings the count to
  // 240.
  for (int i = 0; i < 15; ++i)
    EXPECT_FALSE(hub_->BufferClientMessage(ids[17], kBinaryMessage, mib));
  hub_->TeardownAllClients();
  EXPECT_EQ(hub_->BufferedBytes(), 0u);
}

// A relay already set makes RegisterRelay return false before it changes the record, so the first
// relay stays in place. An unknown id is refused in the same way.
TEST_F(PairingTest, SecondOrUnknownPairingIsRefusedSilently) {
  auto relay = NewConn();
  const std::string id = AddClient("tci", NewConn(), relay);
  const std::size_t logged = log_.Messages().size();

  EXPECT_FALSE(hub_->RegisterRelay(id, NewConn()));
  EXPECT_FALSE(hub_->RegisterRelay("ffffffffffffffff", NewConn()));
  EXPECT_EQ(LogSince(logged), std::vector<std::string>{});
  EXPECT_EQ(hub_->GetRelayConn(id), relay);
}

// Buffering for an unknown id drops the message and returns no error, and flushing returns none
// either; the direct writes do report one. A client that exists without a relay gets the same text
// from WriteToRelay as an id that does not exist.
TEST_F(PairingTest, UnknownIDs) {
  const std::string unknown = "0123456789abcdef";
  const std::string unpaired = AddClient("tci", NewConn());
  const std::size_t logged = log_.Messages().size();

  hub_->BufferClientMessage(unknown, kTextMessage, "x");
  hub_->BufferRelayMessage(unknown, kTextMessage, "x");
  EXPECT_FALSE(RunAwaitable(hub_->FlushRelayBuffer(unknown)));
  EXPECT_EQ(RunAwaitable(hub_->WriteToClient(unknown, kTextMessage, "x")).Message(),
            "no client conn for " + unknown);
  EXPECT_EQ(RunAwaitable(hub_->WriteToRelay(unknown, kTextMessage, "x")).Message(),
            "no relay conn for " + unknown);
  EXPECT_EQ(RunAwaitable(hub_->WriteToRelay(unpaired, kTextMessage, "x")).Message(),
            "no relay conn for " + unpaired);
  EXPECT_FALSE(hub_->RegisterRelay(unknown, NewConn()));
  EXPECT_EQ(hub_->GetRelayConn(unknown), nullptr);
  EXPECT_EQ(hub_->GetRelayConn(unpaired), nullptr);
  EXPECT_FALSE(hub_->HasClient(unknown));
  EXPECT_EQ(LogSince(logged), std::vector<std::string>{});
  // Only the unpaired client is counted: using an unknown id creates no record.
  EXPECT_EQ(hub_->ClientCount(), 1);
}

TEST_F(PairingTest, WritesReturnTheConnectionsError) {
  auto client = NewConn(), relay = NewConn();
  const std::string id = AddClient("tci", client, relay);
  EXPECT_FALSE(RunAwaitable(hub_->WriteToClient(id, kBinaryMessage, "to client")));
  EXPECT_FALSE(RunAwaitable(hub_->WriteToRelay(id, kTextMessage, "to relay")));
  EXPECT_EQ(client->Writes(), (std::vector<Written>{{kBinaryMessage, "to client"}}));
  EXPECT_EQ(relay->Writes(), texts({"to relay"}));

  // One write has already gone out on each connection; failing from index 0 makes every further
  // one fail.
  client->FailFrom(0, Error::New("connection reset"));
  relay->FailFrom(0, Error::New("broken pipe"));
  EXPECT_EQ(RunAwaitable(hub_->WriteToClient(id, kTextMessage, "x")).Message(), "connection reset");
  EXPECT_EQ(RunAwaitable(hub_->WriteToRelay(id, kTextMessage, "x")).Message(), "broken pipe");
  // Both write methods copy the connection pointer under the mutex and release it before writing,
  // since the coroutine may stay suspended until the write ends.
  EXPECT_FALSE(client->SawHubLocked());
  EXPECT_FALSE(relay->SawHubLocked());
}

TEST_F(PairingTest, FlushRelayBuffer) {
  auto client = NewConn();
  const std::string id = AddClient("tci", client, NewConn());
  for (const char* m : {"1", "2", "3"}) hub_->BufferRelayMessage(id, kTextMessage, m);
  std::size_t logged = log_.Messages().size();
  // The buffer is taken whole under the mutex and then written one message at a time, each awaited
  // before the next.
  EXPECT_FALSE(RunAwaitable(hub_->FlushRelayBuffer(id)));
  EXPECT_EQ(client->Writes(), texts({"1", "2", "3"}));
  EXPECT_EQ(LogSince(logged),
            std::vector<std::string>{"Flushed 3 buffered relay messages for " + id});

  // The first failure ends the flush, unlogged; the rest of what was taken is gone.
  client->FailFrom(4, Error::New("connection reset"));
  // Writes 0 to 2 were used up above, so 4 is write 3 and succeeds, 5 is write 4 and fails, and 6
  // is never tried.
  for (const char* m : {"4", "5", "6"}) hub_->BufferRelayMessage(id, kTextMessage, m);
  logged = log_.Messages().size();
  EXPECT_EQ(RunAwaitable(hub_->FlushRelayBuffer(id)).Message(), "connection reset");
  EXPECT_EQ(client->Attempts(), 5u);
  EXPECT_EQ(client->Writes(), texts({"1", "2", "3", "4"}));
  // The buffer was emptied before the first write, so a second flush finds nothing, returns no
  // error and adds no attempt.
  EXPECT_FALSE(RunAwaitable(hub_->FlushRelayBuffer(id)));
  EXPECT_EQ(client->Attempts(), 5u);
  EXPECT_EQ(LogSince(logged), std::vector<std::string>{});
}

TEST_F(PairingTest, AStalledRelayHoldsUpOnlyItsOwnWrites) {
  auto slow = NewConn(false), fast = NewConn(false);
  const std::string slow_id = AddClient("tci", NewConn(), slow);
  const std::string fast_id = AddClient("tci", NewConn(), fast);
  slow->HoldCompletions();

  // Starts as an error, so the check after the join can pass only if the write really returned
  // success.
  Error slow_err = Error::New("not finished");
  std::thread writer(
      [&] { slow_err = RunAwaitable(hub_->WriteToRelay(slow_id, kTextMessage, "slow")); });
  // Once its completion is held, the write is known to be under way, so the calls below run beside
  // it and not before it.
  ASSERT_TRUE(slow->WaitForHeld(1));

  // The hub and the other pairing carry on while that write waits.
  EXPECT_FALSE(RunAwaitable(hub_->WriteToRelay(fast_id, kTextMessage, "fast")));
  EXPECT_FALSE(AddClient("kenwood", NewConn()).empty());
  hub_->UnregisterClient(fast_id);

  // Had the stalled write kept the mutex, the calls above would have blocked and this line would
  // never be reached.
  slow->ReleaseCompletions();
  // slow_err is written by the other thread, so it may be read only after the join.
  writer.join();
  EXPECT_FALSE(slow_err);
  EXPECT_EQ(slow->Writes(), texts({"slow"}));
  EXPECT_EQ(fast->Writes(), texts({"fast"}));
}

// A bridge thread hands over numbered messages while a relay pairs at a random moment on
// another thread; the relay must see every number once, in order.
TEST(HubOrdering, EveryMessageOnceAndInOrderAcrossThePairing) {
  constexpr int kRounds = 300;
  constexpr int kMessages = 200;
  quillport::testing::LogRecorder quiet;
  auto hub = New();
  ASSERT_TRUE(hub->Activate(std::make_shared<FakeConn>(), "Hilltop", "FN31"));

  // Half the rounds complete the relay's writes on another thread, like a connection's strand.
  boost::asio::io_context strand_ctx;
  // Keeps run() from returning while no completion is waiting; without it the thread could end
  // before the first odd round posts anything.
  auto work = boost::asio::make_work_guard(strand_ctx);
  std::thread strand_thread([&] { strand_ctx.run(); });

  const unsigned seed = std::random_device{}();
  // Puts the seed into this thread's failure messages, so the same thresholds can be drawn again;
  // the thread timing still differs.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // Both ends are included: 0 lets the relay pair before the first message, 200 only after the
  // last, when all of them come out of the buffer.
  std::uniform_int_distribution<int> pair_after(0, kMessages);

  for (int round = 0; round < kRounds; ++round) {
    const std::string id = hub->RegisterClient(std::make_shared<FakeConn>(), "tci");
    auto relay = std::make_shared<FakeConn>();
    if (round % 2) relay->CompleteOn(strand_ctx.get_executor());
    const int threshold = pair_after(rng);
    std::atomic<int> handed{0};

    std::thread bridge([&] {
      BridgePump b(*hub, id);
      // The coroutine reads its captures through the lambda object, which lives until the end of
      // this full expression; RunAwaitable finishes the coroutine within it.
      RunAwaitable([&]() -> boost::asio::awaitable<int> {
        for (int i = 0; i < kMessages; ++i) {
          Error err = co_await pass(b, kBinaryMessage, std::to_string(i));
          EXPECT_FALSE(err) << err.Message();
          // Stored after the pass has returned, so a threshold of 50 means that at least 50
          // messages were handed over before the pairing.
          handed.store(i + 1);
        }
        co_return 0;
      }());
    });
    std::thread pairer([&] {
      while (handed.load() < threshold) std::this_thread::yield();
      EXPECT_TRUE(hub->RegisterRelay(id, relay));
    });
    bridge.join();
    pairer.join();

    const auto writes = relay->Writes();
    // Fatal, because the loop below indexes by message number: fewer than 200 is a loss, more a
    // duplicate.
    ASSERT_EQ(writes.size(), static_cast<std::size_t>(kMessages)) << "round " << round;
    for (int i = 0; i < kMessages; ++i) {
      ASSERT_EQ(writes[i].data, std::to_string(i))
          << "round " << round << ", paired after " << threshold;
    }
    // Flush completions still waiting on the other thread do not need the record: each shares
    // ownership of the PairingFlush, which has its own copy of the id.
    hub->UnregisterClient(id);
  }
  // Without the guard run() returns once the queued completions are done, and the join can end.
  work.reset();
  strand_thread.join();
}

}  // namespace
}  // namespace quillport::hub::testing
