/*
 * Exercises the status feed through a real hub and fake connections. The fixture wires a service
 * to a hub, the tests change the hub, and recorders compare the notifications with the expected
 * sequence. They cover order, unsubscribing, calls back into the feed from a subscriber, changes
 * from several threads, and a hub that outlives its service.
 */
#include "internal/service/tci/tci.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/service/hub/testing/fake_conn.h"
#include "tests/support/support.h"

namespace quillport::tci {
namespace {

using hub::testing::FakeConn;

class StatusFeedTest : public ::testing::Test {
 protected:
  StatusFeedTest() { service_->WireStatus(*hub_); }

  // Subscribes a recorder; the returned vector is filled as notifications arrive.
  std::shared_ptr<std::vector<Status>> Record(std::function<void()>* unsubscribe = nullptr) {
    // The vector is shared with the lambda, so it stays valid for as long as either the test or
    // the subscription holds it.
    auto seen = std::make_shared<std::vector<Status>>();
    auto off = service_->OnStatusChange([seen](const Status& st) { seen->push_back(st); });
    if (unsubscribe) *unsubscribe = off;
    return seen;
  }

  quillport::testing::LogRecorder log_;
  std::shared_ptr<hub::Hub> hub_ = hub::New();
  std::shared_ptr<Service> service_ = New();
  std::shared_ptr<FakeConn> control_ = std::make_shared<FakeConn>();
};

TEST_F(StatusFeedTest, FollowsTheSessionAndItsClients) {
  EXPECT_EQ(service_->GetStatus(), (Status{"", "", 0, false}));
  auto seen = Record();

  ASSERT_TRUE(hub_->Activate(control_, "Hilltop", "FN31"));
  const std::string id = hub_->RegisterClient(std::make_shared<FakeConn>(), "tci");
  // One call gives two notifications: the session ends while the client still counts, then the
  // count drops to 0.
  hub_->Deactivate(control_);
  // An empty site name still activates the hub, but the status stays inactive because Active
  // follows the name alone.
  ASSERT_TRUE(hub_->Activate(control_, "", "EM12"));
  hub_->RegisterClient(std::make_shared<FakeConn>(), "kenwood");
  hub_->UnregisterClient(id);  // already gone: the same value again

  EXPECT_EQ(*seen, (std::vector<Status>{
                       {"Hilltop", "FN31", 0, true},
                       {"Hilltop", "FN31", 1, true},
                       {"", "", 1, false},
                       {"", "", 0, false},
                       {"", "EM12", 0, false},
                       {"", "EM12", 1, false},
                       {"", "EM12", 1, false},
                   }));
  EXPECT_EQ(service_->GetStatus(), (Status{"", "EM12", 1, false}));
  EXPECT_EQ(json::Encode(service_->GetStatus()).value(),
            R"({"site_name":"","grid":"EM12","client_count":1,"active":false})");
}

TEST_F(StatusFeedTest, SubscribersInOrderUntilTheyUnsubscribe) {
  std::vector<std::string> calls;
  auto off_first = service_->OnStatusChange([&](const Status&) { calls.push_back("first"); });
  service_->OnStatusChange([&](const Status&) { calls.push_back("second"); });

  ASSERT_TRUE(hub_->Activate(control_, "Hilltop", "FN31"));
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));

  off_first();
  // The second call must leave the other subscriber's slot alone.
  off_first();
  auto late = Record();  // hears nothing of what came before
  EXPECT_TRUE(late->empty());
  // With no clients registered this still notifies once, with a count of 0.
  hub_->TeardownAllClients();
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second", "second"}));
  EXPECT_EQ(*late, (std::vector<Status>{{"Hilltop", "FN31", 0, true}}));
}

TEST_F(StatusFeedTest, SubscriberMayUseTheFeedWhileBeingCalled) {
  std::function<void()> off;
  std::vector<Status> read_back;
  std::shared_ptr<std::vector<Status>> added;
  // The callback reenters the service three times. GetStatus already returns the new value because
  // it is stored before delivery, the added recorder is missing from the list being delivered, and
  // off() empties the slot while a copy of the function runs.
  off = service_->OnStatusChange([&](const Status&) {
    read_back.push_back(service_->GetStatus());
    added = Record();  // joins after this delivery
    off();
  });

  ASSERT_TRUE(hub_->Activate(control_, "Hilltop", "FN31"));
  EXPECT_EQ(read_back, (std::vector<Status>{{"Hilltop", "FN31", 0, true}}));
  ASSERT_TRUE(added);
  EXPECT_TRUE(added->empty());

  hub_->RegisterClient(std::make_shared<FakeConn>(), "tci");
  // Still one entry, since the subscriber removed itself during the first delivery.
  EXPECT_EQ(read_back.size(), 1u);
  EXPECT_EQ(*added, (std::vector<Status>{{"Hilltop", "FN31", 1, true}}));
}

TEST_F(StatusFeedTest, ConcurrentHubChangesReachSubscribersOneAtATime) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> calls{0};
  service_->OnStatusChange([&](const Status&) {
    // fetch_add returns the earlier value, so anything but 0 means another thread is inside the
    // callback.
    if (inside.fetch_add(1) != 0) overlapped = true;
    (void)service_->GetStatus();
    inside.fetch_sub(1);
    calls.fetch_add(1);
  });
  ASSERT_TRUE(hub_->Activate(control_, "Hilltop", "FN31"));

  constexpr int kThreads = 4, kClients = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kClients; ++i) {
        // Each round adds and removes one client, giving two notifications and leaving the count
        // where it was.
        hub_->UnregisterClient(hub_->RegisterClient(std::make_shared<FakeConn>(), "tci"));
      }
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_FALSE(overlapped);
  // One call for Activate plus two for each of 4 * 200 rounds: 1601.
  EXPECT_EQ(calls.load(), 1 + 2 * kThreads * kClients);
  EXPECT_EQ(service_->GetStatus(), (Status{"Hilltop", "FN31", 0, true}));
}

TEST(StatusFeed, HubOutlivingTheServiceIsHarmless) {
  quillport::testing::LogRecorder quiet;
  auto h = hub::New();
  auto service = New();
  service->WireStatus(*h);
  auto off = service->OnStatusChange([](const Status&) {});
  service.reset();
  // The hub still holds the callbacks, but their weak references no longer lock, so they do
  // nothing.
  EXPECT_TRUE(h->Activate(std::make_shared<FakeConn>(), "Hilltop", "FN31"));
  off();
}

}  // namespace
}  // namespace quillport::tci
