#pragma once

// A listener with contact logging on, and what a WSJT-X that it serves sees: for the tests that
// place it and its peers in network namespaces.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "internal/base/json.h"
#include "internal/service/wsjt/proto/proto.h"
#include "internal/service/wsjt/proto/testing/sink_recorder.h"
#include "internal/service/wsjt/proto/testing/udp_peer.h"
#include "internal/service/wsjtserver/wsjtserver.h"
#include "tests/support/support.h"

namespace quillport::wsjtserver::testing {

class ListenerFixture : public ::testing::Test {
 protected:
  ListenerFixture() {
    cfg->SetWSJTServerLogContacts(true);
    listener.SetQSOSink(contacts.Fn());
  }

  // The next datagram that `peer` receives, split; the type is 0xFFFFFFFF when none came.
  static proto::testing::Message next(proto::testing::UdpPeer& peer) {
    auto d = peer.Receive();
    if (!d) return proto::testing::Message{0, 0, 0xFFFFFFFF, {}, {}};
    return proto::testing::Split(d->bytes);
  }

  // WSJT-X's heartbeat, sent with `send`, is answered at its own address with the queued grid
  // "FN42" after it; its contact with `callsign` reaches the console.
  void expectServed(proto::testing::UdpPeer& wsjtx,
                    const std::function<void(const proto::Bytes&)>& send,
                    const std::string& callsign = "K1ABC") {
    send(proto::EncodeHeartbeat("WSJT-X", 3, "2.6.1"));
    const proto::testing::Message answer = next(wsjtx);
    EXPECT_EQ(answer.type, proto::kHeartbeat);
    EXPECT_EQ(answer.id, "Quillport");
    const proto::testing::Message location = next(wsjtx);
    ASSERT_EQ(location.type, proto::kLocation);
    EXPECT_EQ(proto::testing::FieldReader(location.body).Text(), "GRID:FN42");

    proto::QSO qso;
    qso.Callsign = callsign;
    const std::size_t before = contacts.Got().size();
    send(proto::EncodeQSOLogged("WSJT-X", 3, qso));
    ASSERT_TRUE(contacts.WaitForCount(before + 1));
    EXPECT_EQ(contactCallsign(before), callsign);
  }

  // The callsign of the `index`th contact handed to the console.
  std::string contactCallsign(std::size_t index) const {
    auto contact = json::Parse(contacts.Got().at(index).value());
    if (!contact.ok()) return "(not JSON)";
    EXPECT_EQ(contact.value().at("type").as_string(), "wsjt_qso_logged");
    return std::string(contact.value().at("log_entry").at("callsign").as_string());
  }

  quillport::testing::TempDir dir;
  quillport::testing::ScopedEnv appdata{"APPDATA", dir.path().string()};
  std::shared_ptr<config::Config> cfg = config::Load();
  quillport::testing::LogRecorder log;
  proto::testing::SinkRecorder contacts;
  Service listener{cfg};
};

}  // namespace quillport::wsjtserver::testing
