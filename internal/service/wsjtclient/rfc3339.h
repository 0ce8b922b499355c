#pragma once

#include <string_view>

#include "internal/base/error.h"
#include "internal/service/wsjt/proto/proto.h"

namespace quillport::wsjtclient {

// Parses "2006-01-02T15:04:05Z" or "2006-01-02T15:04:05+07:00", with an optional fraction
// of a second after the seconds, into the instant it names. Parts of a millisecond are
// dropped (rounded down).
Result<proto::Millis> ParseRFC3339(std::string_view text);

}  // namespace quillport::wsjtclient
