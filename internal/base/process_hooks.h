#pragma once

namespace quillport::log::detail {

// From now on `write` runs when the process crashes (a fatal signal, abort(), an exception no
// one catches), before the process ends as it would have. It must not wait for a lock.
void OnCrash(void (*write)());

// The three run around every fork() (before it, then in the parent, and in the child); nothing
// on Windows, which has no fork.
void AroundFork(void (*prepare)(), void (*parent)(), void (*child)());

}  // namespace quillport::log::detail
