#pragma once

// The platform's run-at-login entry. Failures are silent: reading gives false, writing does
// nothing.

namespace quillport::general {

bool osEnabled();
void osSet(bool enabled);

}  // namespace quillport::general
