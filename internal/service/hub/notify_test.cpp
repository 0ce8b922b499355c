// Which operation calls which callback with which values, and what it logs.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/service/hub/testing/hub_test_util.h"

namespace quillport::hub::testing {
namespace {

// The state every row starts from: "owner" active as Hilltop/FN31 and "other" registered;
// with a session, a paired tci client (ids[0]) and an unpaired kenwood client (ids[1]).
struct Scene {
  Hub& hub;
  std::shared_ptr<FakeConn> owner;
  std::shared_ptr<FakeConn> other;
  // An action that registers a client appends its id here, so that the expected log lines can
  // refer to it.
  std::vector<std::string> ids;
};

// Events and logs are compared whole and in order, so a row with two empty lists asserts that the
// action called no callback and logged nothing.
struct Row {
  const char* name;
  bool session;
  // Takes the scene by reference because an action may add to its ids.
  std::function<void(Scene&)> action;
  std::vector<Event> events;
  // "{0}", "{1}" stand for ids[0], ids[1] and "{new}" for the last id added by the action.
  std::vector<std::string> logs;
};

std::shared_ptr<FakeConn> NewFake() { return std::make_shared<FakeConn>(); }

// Replaces the first occurrence of each placeholder that has an id. {new} is index 2, so it counts
// on the two ids of a row with a session: with ids a, b and c, "tci client registered: {new}
// (total: 3)" ends up naming c. A row without ids keeps its text unchanged.
std::string fill(std::string text, const std::vector<std::string>& ids) {
  const std::string names[] = {"{0}", "{1}", "{new}"};
  for (std::size_t i = 0; i < ids.size() && i < 3; ++i) {
    if (auto at = text.find(names[i]); at != std::string::npos) {
      text.replace(at, names[i].size(), ids[i]);
    }
  }
  return text;
}

class NotificationTable : public HubTest {};

// The rows share one hub. Each is reset, given its starting state and stripped of what that setup
// recorded, so the comparison covers the action's own callbacks and log lines and the order of the
// rows does not matter.
TEST_F(NotificationTable, EachOperation) {
  const std::string site = "Hilltop", grid = "FN31";
  const Row rows[] = {
      {"Activate with no session",
       false,
       [](Scene& s) { EXPECT_TRUE(s.hub.Activate(s.owner, "Ridge", "EM12")); },
       {SessionEvent("Ridge", "EM12", 0)},
       {"Session activated: Ridge (grid: EM12)"}},
      {"Activate again by the owner keeps the records",
       true,
       [](Scene& s) { EXPECT_TRUE(s.hub.Activate(s.owner, "Ridge", "EM12")); },
       {SessionEvent("Ridge", "EM12", 2)},
       {"Session activated: Ridge (grid: EM12)"}},
      {"Activate by another connection",
       true,
       [](Scene& s) { EXPECT_FALSE(s.hub.Activate(s.other, "Ridge", "EM12")); },
       {},
       {}},
      {"Deactivate by the owner",
       true,
       [](Scene& s) { s.hub.Deactivate(s.owner); },
       {SessionEvent("", "", 2), CountEvent(0, "", "")},
       {"All clients torn down (2 pairs)", "Session deactivated"}},
      {"Deactivate by another connection",
       true,
       [](Scene& s) { s.hub.Deactivate(s.other); },
       {},
       {}},
      {"Deactivate with no session", false, [](Scene& s) { s.hub.Deactivate(s.owner); }, {}, {}},
      {"UnregisterControl of the owner",
       true,
       [](Scene& s) { s.hub.UnregisterControl(s.owner); },
       {SessionEvent("", "", 2), CountEvent(0, "", "")},
       {"All clients torn down (2 pairs)",
        "Control connection unregistered (active was: true, remaining: 1)"}},
      {"UnregisterControl of another connection",
       true,
       [](Scene& s) { s.hub.UnregisterControl(s.other); },
       {},
       {"Control connection unregistered (active was: false, remaining: 1)"}},
      {"RegisterControl",
       true,
       [](Scene& s) { s.hub.RegisterControl(NewFake()); },
       {},
       {"Control connection registered (total: 3)"}},
      {"RegisterClient",
       true,
       [](Scene& s) { s.ids.push_back(s.hub.RegisterClient(NewFake(), "tci")); },
       {CountEvent(3, site, grid)},
       {"tci client registered: {new} (total: 3)"}},
      {"RegisterClient with no session",
       false,
       [](Scene& s) { EXPECT_EQ(s.hub.RegisterClient(NewFake(), "tci"), ""); },
       {},
       {}},
      {"UnregisterClient",
       true,
       [](Scene& s) { s.hub.UnregisterClient(s.ids[0]); },
       {CountEvent(1, site, grid)},
       {"tci client unregistered: {0}"}},
      {"UnregisterClient of an unknown id",
       true,
       [](Scene& s) { s.hub.UnregisterClient("0000000000000000"); },
       {CountEvent(2, site, grid)},
       {}},
      {"UnregisterRelay",
       true,
       [](Scene& s) { s.hub.UnregisterRelay(s.ids[0]); },
       {CountEvent(1, site, grid)},
       {"Relay connection unregistered: {0}"}},
      {"UnregisterRelay of an unknown id",
       true,
       [](Scene& s) { s.hub.UnregisterRelay("0000000000000000"); },
       {CountEvent(2, site, grid)},
       {"Relay connection unregistered: 0000000000000000"}},
      {"TeardownClients, then again with none left",
       true,
       [](Scene& s) {
         // The first call removes the one kenwood client and leaves a count of 1. The second finds
         // none, yet still notifies with the same count and logs 0 pairs.
         s.hub.TeardownClients("kenwood");
         s.hub.TeardownClients("kenwood");
       },
       {CountEvent(1, site, grid), CountEvent(1, site, grid)},
       {"kenwood clients torn down (1 pairs)", "kenwood clients torn down (0 pairs)"}},
      {"TeardownAllClients",
       true,
       [](Scene& s) { s.hub.TeardownAllClients(); },
       {CountEvent(0, site, grid)},
       {"All clients torn down (2 pairs)"}},
      {"Shutdown",
       true,
       [](Scene& s) { s.hub.Shutdown(); },
       {CountEvent(0, "", grid)},
       {"All clients torn down (2 pairs)", "Hub shut down (2 control connections closed)"}},
      {"SetTCIEnabled false",
       true,
       [](Scene& s) { s.hub.SetTCIEnabled(false); },
       {CountEvent(1, site, grid)},
       {"TCI enabled: false", "tci clients torn down (1 pairs)"}},
      {"SetTCIEnabled to the value it has",
       true,
       [](Scene& s) { s.hub.SetTCIEnabled(true); },
       {},
       {}},
      {"Writes, buffering and pairing",
       true,
       [](Scene& s) {
         // ids[1] has no relay yet, so this message is held; pairing it on the next line accounts
         // for the "flushed 1" in the expected log.
         s.hub.BufferClientMessage(s.ids[1], kTextMessage, "a");
         EXPECT_TRUE(s.hub.RegisterRelay(s.ids[1], NewFake()));
         // ids[0] is already paired, but a message buffered for its client waits until
         // FlushRelayBuffer is called.
         s.hub.BufferRelayMessage(s.ids[0], kTextMessage, "b");
         EXPECT_FALSE(RunAwaitable(s.hub.FlushRelayBuffer(s.ids[0])));
         // A false Error is success; the direct writes are expected to leave no log line.
         EXPECT_FALSE(RunAwaitable(s.hub.WriteToRelay(s.ids[0], kTextMessage, "c")));
         EXPECT_FALSE(RunAwaitable(s.hub.WriteToClient(s.ids[0], kTextMessage, "d")));
         // None of these steps, pairing included, changes the session or the number of clients, so
         // the row expects no event.
         s.hub.SendToActiveControl(ClientEvent{"client_connected", "x", "tci"});
       },
       {},
       {"Relay connection paired: {1} (flushed 1 buffered client messages)",
        "Flushed 1 buffered relay messages for {0}"}},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Ends the previous row's session and forgets its connections. Otherwise the new owner's
    // Activate would be refused, and the totals in the log lines would include old connections.
    hub_->Shutdown();
    // Undoes the row that switches TCI off; after the other rows this changes nothing.
    hub_->SetTCIEnabled(true);
    Scene scene{*hub_, NewFake(), NewFake(), {}};
    hub_->RegisterControl(scene.owner);
    // Two registered connections are what the rows count from: registering one more logs a total
    // of 3, and unregistering one leaves 1.
    hub_->RegisterControl(scene.other);
    if (row.session) {
      ASSERT_TRUE(hub_->Activate(scene.owner, site, grid));
      // The order fixes the ids: the paired tci client becomes ids[0], and the kenwood client,
      // added without a relay, becomes ids[1].
      scene.ids.push_back(AddClient("tci", NewFake(), NewFake()));
      scene.ids.push_back(AddClient("kenwood", NewFake()));
    }
    // The setup above triggers callbacks and log lines of its own. The events are dropped here,
    // and the log's length is noted so that LogSince starts at the action.
    ClearEvents();
    const std::size_t logged = log_.Messages().size();

    row.action(scene);

    EXPECT_EQ(Events(), row.events);
    std::vector<std::string> want;
    // Filled in after the action has run, because the id behind {new} does not exist earlier.
    for (const auto& line : row.logs) want.push_back(fill(line, scene.ids));
    EXPECT_EQ(LogSince(logged), want);
  }
}

}  // namespace
}  // namespace quillport::hub::testing
