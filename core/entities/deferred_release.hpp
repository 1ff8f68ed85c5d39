// Releases of deep trees one level at a time. A parameter expression or a
// boolean body graph is a tree whose depth the user chooses (`a = a / b` in a
// loop); releasing its root releases its operands, whose release releases
// theirs, one destructor call nested in the other per level. A node's
// destructor therefore hands its operands' shares to release_deferred: the
// outermost such release on the thread takes them one after another in a
// loop, so a tree of any depth is released with a flat stack, and needs no
// new stack either (a release must also succeed when memory is exhausted).
//
//   ~node() { release_deferred(std::move(left.impl)); release_deferred(std::move(right.impl)); }
#pragma once

#include <memory>

namespace kestro::core::entities {

/// Drops `share`: at once when others share its object too (nothing is
/// released then); otherwise in the loop of the outermost deferred release
/// running on this thread, before that release returns. When the thread's
/// list cannot grow, a fixed room of the thread's own holds the share, so a
/// chain is released in the loop however exhausted memory is; only when that
/// room is full as well is the share dropped at once, one level deeper.
void release_deferred(std::shared_ptr<void> share) noexcept;

} // namespace kestro::core::entities
