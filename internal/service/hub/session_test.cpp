// Control connections, the session, client records, teardown and the control sink.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "internal/service/hub/testing/hub_test_util.h"

namespace quillport::hub::testing {
namespace {

// Follows a session from its start to its end and checks who may change it, which connections get
// closed, which events come out and where control messages go. The connection that activates a
// session owns it; clients can be registered only while it lasts, and its end removes them.
// Several tests build pairings of fake connections, end one part and count the closes on each
// side. The last two look at what is sent to the owner, including messages meant for a session
// that is already over.
bool isClientID(const std::string& id) {
  return id.size() == 16 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// No session is active when a test starts; the tests activate their own.
class SessionTest : public HubTest {};

TEST_F(SessionTest, SessionStateFollowsTheOwner) {
  auto owner = NewConn(), other = NewConn();
  EXPECT_FALSE(hub_->IsActive());
  EXPECT_EQ(hub_->SiteName(), "");
  EXPECT_EQ(hub_->Grid(), "");

  ASSERT_TRUE(hub_->Activate(owner, "Hilltop", "FN31"));
  AddClient("tci", NewConn());
  // An active session is refused to another connection, and the refusal leaves the name and grid
  // as they were.
  EXPECT_FALSE(hub_->Activate(other, "Ridge", "EM12"));
  EXPECT_EQ(hub_->SiteName(), "Hilltop");
  EXPECT_EQ(hub_->Grid(), "FN31");

  // The owner may activate again: that replaces the name and grid but keeps the client registered
  // above.
  ASSERT_TRUE(hub_->Activate(owner, "Ridge", "EM12"));
  EXPECT_EQ(hub_->SiteName(), "Ridge");
  EXPECT_EQ(hub_->Grid(), "EM12");
  EXPECT_EQ(hub_->ClientCount(), 1);

  // This connection does not own the session, so the call changes nothing.
  hub_->Deactivate(other);
  EXPECT_TRUE(hub_->IsActive());
  hub_->Deactivate(owner);
  EXPECT_FALSE(hub_->IsActive());
  EXPECT_EQ(hub_->SiteName(), "");
  EXPECT_EQ(hub_->Grid(), "");
  // Ending the session took the client with it.
  EXPECT_EQ(hub_->ClientCount(), 0);
  // Another connection may now start a session.
  EXPECT_TRUE(hub_->Activate(other, "Ridge", "EM12"));
}

TEST_F(SessionTest, UnregisteringTheOwnerClosesEveryPairingOutsideTheMutex) {
  auto owner = NewConn();
  hub_->RegisterControl(owner);
  ASSERT_TRUE(hub_->Activate(owner, "Hilltop", "FN31"));
  std::vector<std::shared_ptr<FakeConn>> conns;
  for (int i = 0; i < 3; ++i) {
    conns.push_back(NewConn());
    conns.push_back(NewConn());
    // The last two entries are this round's client and relay. The third pairing is kenwood, so the
    // teardown has both kinds to deal with.
    AddClient(i == 2 ? "kenwood" : "tci", conns[conns.size() - 2], conns.back());
  }
  // Drops the events of the setup, so that the comparison below sees only those of the teardown.
  ClearEvents();

  hub_->UnregisterControl(owner);

  // The session event comes first and still carries the 3 clients; a single count event of 0 then
  // follows for all of them together, not one per client.
  EXPECT_EQ(Events(), (std::vector<Event>{SessionEvent("", "", 3), CountEvent(0, "", "")}));
  for (const auto& c : conns) {
    EXPECT_EQ(c->Closes(), 1);
    EXPECT_FALSE(c->SawHubLocked());
  }
  EXPECT_EQ(owner->Closes(), 0);  // its own handler closes it
  EXPECT_EQ(log_.Messages().back(),
            "Control connection unregistered (active was: true, remaining: 0)");
  EXPECT_FALSE(hub_->IsActive());
}

TEST_F(SessionTest, EachEndOfAPairingClosesTheOtherSide) {
  auto owner = NewConn();
  ASSERT_TRUE(hub_->Activate(owner, "Hilltop", "FN31"));
  auto client_a = NewConn(), relay_a = NewConn(), client_b = NewConn(), relay_b = NewConn();
  const std::string a = AddClient("tci", client_a, relay_a);
  const std::string b = AddClient("kenwood", client_b, relay_b);

  // The client side ended: the hub closes the relay; the client's own thread closes the client.
  hub_->UnregisterClient(a);
  EXPECT_EQ(relay_a->Closes(), 1);
  EXPECT_EQ(client_a->Closes(), 0);
  EXPECT_FALSE(hub_->HasClient(a));

  // The relay side ended: the whole record goes and the client is closed.
  hub_->UnregisterRelay(b);
  EXPECT_EQ(client_b->Closes(), 1);
  EXPECT_EQ(relay_b->Closes(), 0);
  EXPECT_FALSE(hub_->HasClient(b));
  // The record is erased, so a relay that comes late for this id is refused like one with an
  // unknown id.
  EXPECT_FALSE(hub_->RegisterRelay(b, NewConn()));

  // UnregisterRelay moves the record out under the mutex and closes the client only after
  // releasing it. The flags check that the hub was not locked during the closes.
  for (const auto& c : {client_a, relay_a, client_b, relay_b}) EXPECT_FALSE(c->SawHubLocked());
}

TEST_F(SessionTest, DisablingTCITearsDownOnlyTCIClients) {
  auto owner = NewConn();
  ASSERT_TRUE(hub_->Activate(owner, "Hilltop", "FN31"));
  auto tci_client = NewConn(), tci_relay = NewConn(), tci_unpaired = NewConn();
  auto kw_client = NewConn(), kw_relay = NewConn();
  AddClient("tci", tci_client, tci_relay);
  // This client has no relay, so the teardown has just one connection to close and must cope with
  // the missing one.
  AddClient("tci", tci_unpaired);
  const std::string kw = AddClient("kenwood", kw_client, kw_relay);
  EXPECT_EQ(hub_->ClientCounts(),
            (std::map<std::string, std::int64_t>{{"kenwood", 1}, {"tci", 2}}));

  hub_->SetTCIEnabled(false);
  EXPECT_FALSE(hub_->IsTCIEnabled());
  for (const auto& c : {tci_client, tci_relay, tci_unpaired}) {
    EXPECT_EQ(c->Closes(), 1);
    EXPECT_FALSE(c->SawHubLocked());
  }
  EXPECT_EQ(kw_client->Closes(), 0);
  EXPECT_EQ(kw_relay->Closes(), 0);
  // A kind with no clients left is absent from the map, not listed with 0.
  EXPECT_EQ(hub_->ClientCounts(), (std::map<std::string, std::int64_t>{{"kenwood", 1}}));
  EXPECT_TRUE(hub_->HasClient(kw));

  const std::size_t logged = log_.Messages().size();
  // Already disabled, so the call has nothing to change and logs nothing.
  hub_->SetTCIEnabled(false);
  EXPECT_EQ(LogSince(logged), std::vector<std::string>{});
}

TEST_F(SessionTest, ShutdownClosesEverythingAndTheHubStaysUsable) {
  auto owner = NewConn(), other = NewConn();
  hub_->RegisterControl(owner);
  hub_->RegisterControl(other);
  ASSERT_TRUE(hub_->Activate(owner, "Hilltop", "FN31"));
  auto client = NewConn(), relay = NewConn();
  AddClient("tci", client, relay);

  hub_->Shutdown();
  EXPECT_FALSE(hub_->IsActive());
  EXPECT_EQ(hub_->ClientCount(), 0);
  // Shutdown closes the control connections too, whether or not they own the session, whereas
  // UnregisterControl leaves the owner open for its handler.
  for (const auto& c : {owner, other, client, relay}) {
    EXPECT_EQ(c->Closes(), 1);
    EXPECT_FALSE(c->SawHubLocked());
  }

  auto fresh = NewConn();
  hub_->RegisterControl(fresh);
  // A total of 1 shows that the two earlier control connections were forgotten, not just closed.
  EXPECT_EQ(log_.Messages().back(), "Control connection registered (total: 1)");
  EXPECT_TRUE(hub_->Activate(fresh, "Ridge", "EM12"));
  EXPECT_FALSE(AddClient("tci", NewConn()).empty());
}

TEST_F(SessionTest, ClientsNeedASessionAndGetRandomHexIDs) {
  // Without a session the returned id is empty, and neither a record nor an event is made.
  EXPECT_EQ(hub_->RegisterClient(NewConn(), "tci"), "");
  EXPECT_EQ(hub_->ClientCount(), 0);
  EXPECT_TRUE(Events().empty());

  ASSERT_TRUE(hub_->Activate(NewConn(), "Hilltop", "FN31"));
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    const std::string id = AddClient(i % 2 ? "tci" : "kenwood", NewConn(false));
    EXPECT_TRUE(isClientID(id)) << id;
    ids.insert(id);
  }
  for (int i = 0; i < 1000; ++i) {
    const std::string id = generateID();
    EXPECT_TRUE(isClientID(id)) << id;
    ids.insert(id);
  }
  // 200 registered and 1000 generated ids go into one set, where a duplicate would be dropped and
  // leave fewer than 1200.
  EXPECT_EQ(ids.size(), 1200u);
  EXPECT_EQ(hub_->ClientCount(), 200);
}

// A record with a floating-point field, so that a value the encoder rejects can be sent: NaN has
// no form in JSON.
struct WithDouble {
  double Value = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field{"value", &WithDouble::Value});
  }
};

TEST_F(SessionTest, SendToActiveControl) {
  auto owner = NewConn();
  const WithDouble bad{std::numeric_limits<double>::quiet_NaN()};

  // No session: nothing is sent and nothing logged, even for a record that cannot be encoded.
  hub_->SendToActiveControl(ClientEvent{"client_connected", "0123456789abcdef", "tci"});
  hub_->SendToActiveControl(bad);
  EXPECT_EQ(owner->Attempts(), 0u);
  EXPECT_TRUE(log_.Messages().empty());

  ASSERT_TRUE(hub_->Activate(owner, "Hilltop", "FN31"));
  std::size_t logged = log_.Messages().size();
  hub_->SendToActiveControl(bad);
  // Encoding fails before anything reaches the connection, so the attempts stay at zero while one
  // error is logged.
  EXPECT_EQ(owner->Attempts(), 0u);
  ASSERT_EQ(LogSince(logged).size(), 1u);
  EXPECT_EQ(LogSince(logged)[0],
            "Error marshaling control message: " + json::Encode(bad).error().Message());

  hub_->SendToActiveControl(ClientEvent{"client_connected", "0123456789abcdef", "tci"});
  EXPECT_EQ(
      owner->Writes(),
      (std::vector<Written>{
          {kTextMessage, R"({"type":"client_connected","id":"0123456789abcdef","kind":"tci"})"}}));

  // A failed write is neither reported nor logged.
  owner->FailFrom(1, Error::New("broken pipe"));
  logged = log_.Messages().size();
  hub_->SendToActiveControl(WithDouble{1.5});
  EXPECT_EQ(owner->Attempts(), 2u);
  EXPECT_EQ(LogSince(logged), std::vector<std::string>{});
}

// A client's events go to the session that admitted it: its owner's re-activation keeps that
// session, while an end, even with the same connection starting again at once, closes it.
TEST_F(SessionTest, SendToSessionReachesOnlyTheSessionThatAdmittedTheClient) {
  auto owner = NewConn(), other = NewConn();
  const ClientEvent event{"client_disconnected", "0123456789abcdef", "tci"};
  const std::string text = json::Encode(event).value();

  ASSERT_TRUE(hub_->Activate(owner, "Hilltop", "FN31"));
  // RegisterClient fills this in with the session that admitted the client; the value is then kept
  // through all the changes below.
  Hub::SessionID first = 0;
  ASSERT_FALSE(hub_->RegisterClient(NewConn(), "tci", &first).empty());
  ASSERT_TRUE(hub_->Activate(owner, "Ridge", "EM12"));
  hub_->SendToSession(first, event);
  EXPECT_EQ(owner->Writes(), (std::vector<Written>{{kTextMessage, text}}));

  hub_->Deactivate(owner);
  // The first of three sends that must go nowhere: with no session, in a new session of the same
  // connection, and in one owned by another connection. Comparing connections alone would let the
  // second through.
  hub_->SendToSession(first, event);
  ASSERT_TRUE(hub_->Activate(owner, "Ridge", "EM12"));
  hub_->SendToSession(first, event);
  hub_->UnregisterControl(owner);
  ASSERT_TRUE(hub_->Activate(other, "Ridge", "EM12"));
  hub_->SendToSession(first, event);
  // The one attempt is the send made before the first session ended.
  EXPECT_EQ(owner->Attempts(), 1u);
  EXPECT_EQ(other->Attempts(), 0u);

  Hub::SessionID second = 0;
  ASSERT_FALSE(hub_->RegisterClient(NewConn(), "kenwood", &second).empty());
  // A new session has a new id, which keeps the events of an earlier session's client out of it.
  EXPECT_NE(second, first);
  hub_->SendToSession(second, event);
  EXPECT_EQ(other->Writes(), (std::vector<Written>{{kTextMessage, text}}));
}

}  // namespace
}  // namespace quillport::hub::testing
