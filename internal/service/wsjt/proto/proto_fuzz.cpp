// libFuzzer target for the two decoders. Built with clang and AddressSanitizer, so any read
// outside the body stops the run.

#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/service/wsjt/proto/proto.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillport::proto;
  const std::span<const std::uint8_t> body(data, size);

  if (auto reply = DecodeReply(body); reply.ok()) {
    if (28 + reply.value().Mode.size() + reply.value().Message.size() > size) __builtin_trap();
  }

  if (auto qso = DecodeQSOLogged(body); qso.ok()) {
    const QSO& q = qso.value();
    // Whatever was read writes back to a datagram that reads the same. Instants far outside
    // the calendar lose precision in the day-number arithmetic, so those are left out.
    if (q.LoggedAt.InRange()) {
      const Bytes again = EncodeQSOLogged("", 3, q);
      auto back = DecodeQSOLogged(std::span(again).subspan(16));
      if (!back.ok() || !(back.value() == q)) __builtin_trap();
    }
  }
  return 0;
}
