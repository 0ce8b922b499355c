/*
 * Records what a hub reports so that a test can compare it with an expected list. The fixture's
 * constructor installs two callbacks; each turns its arguments into an Event and appends it under
 * a mutex to one shared list, which keeps the order across both kinds of call. Tests build
 * expected values with the same two factory functions that the callbacks use.
 */
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "internal/service/hub/hub.h"
#include "internal/service/hub/testing/fake_conn.h"
#include "tests/support/support.h"

namespace quillport::hub::testing {

// One callback call as the hub made it.
struct Event {
  std::string callback;  // "session" or "count"
  std::string site;
  std::string grid;
  std::int64_t count = 0;
  bool operator==(const Event&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Event& e) {
    return os << e.callback << "(site=" << e.site << ", grid=" << e.grid << ", count=" << e.count
              << ")";
  }
};

inline Event SessionEvent(std::string site, std::string grid, std::int64_t count) {
  return {"session", std::move(site), std::move(grid), count};
}
// Takes its arguments in the order of the hub's count callback, so the count comes first here and
// last in SessionEvent.
inline Event CountEvent(std::int64_t count, std::string site, std::string grid) {
  return {"count", std::move(site), std::move(grid), count};
}

// A hub with both callbacks recorded and the log captured.
class HubTest : public ::testing::Test {
 protected:
  HubTest() {
    hub_->SetOnClientCountChange(
        [this](std::int64_t count, const std::string& site, const std::string& grid) {
          std::lock_guard lock(events_mu_);
          events_.push_back(CountEvent(count, site, grid));
        });
    hub_->SetOnSessionChange(
        [this](const std::string& site, const std::string& grid, std::int64_t count) {
          std::lock_guard lock(events_mu_);
          events_.push_back(SessionEvent(site, grid, count));
        });
  }

  std::vector<Event> Events() {
    std::lock_guard lock(events_mu_);
    return events_;
  }
  void ClearEvents() {
    std::lock_guard lock(events_mu_);
    events_.clear();
  }
  // Log messages written after the first `skip` ones.
  std::vector<std::string> LogSince(std::size_t skip) const {
    auto all = log_.Messages();
    // Clamped so that the start never passes the end: 3 messages with a skip of 5 give an empty
    // list.
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(skip, all.size())), all.end()};
  }

  std::shared_ptr<FakeConn> NewConn(bool watch = true) {
    auto conn = std::make_shared<FakeConn>();
    if (watch) conn->WatchHub(hub_);
    return conn;
  }

  // A client of `kind` with its connection, paired with a relay when `relay` is given.
  std::string AddClient(const std::string& kind, const std::shared_ptr<FakeConn>& client,
                        const std::shared_ptr<FakeConn>& relay = nullptr) {
    std::string id = hub_->RegisterClient(client, kind);
    // EXPECT, because gtest's ASSERT macros return void and this function returns the id.
    EXPECT_FALSE(id.empty());
    if (relay) {
      EXPECT_TRUE(hub_->RegisterRelay(id, relay));
    }
    return id;
  }

  // Declared before hub_, so it is constructed first and destroyed after the fixture drops its
  // reference to the hub.
  quillport::testing::LogRecorder log_;
  std::shared_ptr<Hub> hub_ = New();
  std::mutex events_mu_;
  std::vector<Event> events_;
};

}  // namespace quillport::hub::testing
