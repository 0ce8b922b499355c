#include "internal/net/frame_reader.h"

#include <gtest/gtest.h>

#include <boost/beast/websocket/error.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/net/testing/frames.h"

namespace quillport::net::detail {
namespace {

namespace websocket = boost::beast::websocket;
using Event = FrameReader::Event;
using testing::ClientFrame;
using testing::ClientFrameHeader;

// A client frame without FIN.
std::string unfinished(std::uint8_t opcode, std::string_view payload) {
  std::string f = ClientFrame(opcode, payload);
  f[0] = static_cast<char>(f[0] & 0x7f);
  return f;
}

std::string closeFrame(std::uint16_t code, std::string_view reason) {
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  return ClientFrame(0x8, payload + std::string(reason));
}

// What a reader found in `bytes` handed over in pieces of `piece` bytes (as reads would), each
// event written as text, up to the first failure.
std::vector<std::string> events(const std::string& bytes, std::size_t piece,
                                std::size_t max = 1 << 20) {
  FrameReader reader(max);
  std::vector<std::string> out;
  std::string buffer;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    buffer += bytes.substr(at, piece);
    for (;;) {
      std::size_t used = 0;
      const Event e = reader.Read(buffer, used);
      buffer.erase(0, used);
      if (e == Event::kNeedMore) break;
      switch (e) {
        case Event::kMessage:
          out.push_back((reader.Type() == kTextMessage ? "text " : "binary ") +
                        reader.TakeMessage());
          break;
        case Event::kPing:
          out.push_back("ping " + reader.Payload());
          break;
        case Event::kPong:
          out.push_back("pong " + reader.Payload());
          break;
        case Event::kClose:
          out.push_back("close " + std::to_string(reader.CloseCode()) + " " + reader.Payload());
          break;
        case Event::kError:
          out.push_back("error " + reader.Error().message() + " " +
                        std::to_string(reader.ErrorCloseCode()));
          return out;
        default:
          out.push_back("other");
          return out;
      }
    }
  }
  return out;
}

TEST(FrameReader, EveryMessageComesWholeWhereverTheReadsCutTheBytes) {
  std::string big(70000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  const std::string bytes = ClientFrame(0x1, "vfo:0,0,14074000;") + ClientFrame(0x2, big) +
                            unfinished(0x1, "héllo ") + ClientFrame(0x9, "mid") +
                            unfinished(0x0, "wor") + ClientFrame(0x0, "ld") + ClientFrame(0x2, "") +
                            ClientFrame(0xA, "p") + closeFrame(1000, "bye");
  const std::vector<std::string> want = {"text vfo:0,0,14074000;", "binary " + big, "ping mid",
                                         "text héllo world",       "binary ",       "pong p",
                                         "close 1000 bye"};
  for (const std::size_t piece :
       {std::size_t{1}, std::size_t{3}, std::size_t{1499}, std::size_t{65536}, bytes.size()}) {
    EXPECT_EQ(events(bytes, piece), want) << "pieces of " << piece;
  }
}

TEST(FrameReader, BrokenRulesFailWithTheWebSocketLayersErrorAndCloseCode) {
  const struct {
    const char* name;
    std::string bytes;
    websocket::error error;
    std::uint16_t close_code;
  } cases[] = {
      {"reserved opcode", ClientFrame(0x3, "x"), websocket::error::bad_opcode, 1002},
      {"unmasked", testing::ServerFrame(0x1, "x"), websocket::error::bad_unmasked_frame, 1002},
      {"reserved bit", ClientFrame(0x41, "x"), websocket::error::bad_reserved_bits, 1002},
      {"long control", ClientFrame(0x9, std::string(126, 'p')), websocket::error::bad_control_size,
       1002},
      {"fragmented control", unfinished(0x9, "p"), websocket::error::bad_control_fragment, 1002},
      {"lone continuation", ClientFrame(0x0, "x"), websocket::error::bad_continuation, 1002},
      {"new message inside one", unfinished(0x1, "a") + ClientFrame(0x1, "b"),
       websocket::error::bad_data_frame, 1002},
      {"16-bit length under 126",
       std::string("\x82\xfe\x00\x05", 4) + std::string(4, '\0') + "12345",
       websocket::error::bad_size, 1002},
      {"header over the limit", ClientFrameHeader(1025), websocket::error::message_too_big, 1009},
      {"fragments over the limit",
       unfinished(0x2, std::string(1000, 'a')) + ClientFrame(0x0, std::string(25, 'b')),
       websocket::error::message_too_big, 1009},
      {"largest length", ClientFrameHeader(0x7fffffffffffffff), websocket::error::message_too_big,
       1009},
      {"text not UTF-8", ClientFrame(0x1, "\xff"), websocket::error::bad_frame_payload, 1007},
      {"text ends inside a character", ClientFrame(0x1, "\xc3"),
       websocket::error::bad_frame_payload, 1007},
      {"close of one byte", ClientFrame(0x8, "x"), websocket::error::bad_close_size, 1002},
      {"reserved close code", closeFrame(1005, ""), websocket::error::bad_close_code, 1002},
      {"close reason not UTF-8", closeFrame(1000, "\xff"), websocket::error::bad_close_payload,
       1002},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> got = events(c.bytes, c.bytes.size(), 1024);
    ASSERT_FALSE(got.empty()) << c.name;
    EXPECT_EQ(got.back(), "error " + websocket::make_error_code(c.error).message() + " " +
                              std::to_string(c.close_code))
        << c.name;
  }
  // A character cut between two frames of one message is fine.
  EXPECT_EQ(events(unfinished(0x1, "h\xc3") + ClientFrame(0x0, "\xa9!"), 2),
            std::vector<std::string>{"text h\xc3\xa9!"});
  // A close frame may carry nothing at all.
  EXPECT_EQ(events(ClientFrame(0x8, ""), 1), std::vector<std::string>{"close 0 "});
}

}  // namespace
}  // namespace quillport::net::detail
