// Releases of deep trees one level at a time. A parameter expression or a
// boolean body graph is a tree whose depth the user chooses (`a = a / b` in a
// loop); releasing its root releases its operands, whose release releases
// theirs, one destructor call nested in the other per level. A node's
// destructor therefore hands its operands' shares to release_deferred: the
// outermost such release on the thread takes them one after another in a
// loop, so a tree of any depth is released with a flat stack, and needs no
// new stack either (a release must also succeed when memory is exhausted).
// A node of two operands hands them over together with the levels below each,
// and the shallower one is released first: the list then stays short along a
// chain, whichever side its deep operand is on.
//
//   ~node() {
//     int const left_levels = levels_below(left.impl.get(), operands_of);
//     int const right_levels = levels_below(right.impl.get(), operands_of);
//     release_deferred(std::move(left.impl), left_levels, std::move(right.impl), right_levels);
//   }
#pragma once

#include <algorithm>
#include <memory>

namespace kestro::core::entities {

/// Drops `share`: at once when others share its object too (nothing is
/// released then); otherwise in the loop of the outermost deferred release
/// running on this thread, before that release returns. When the thread's
/// list cannot grow, a fixed room of the thread's own holds the share, so a
/// chain is released in the loop however exhausted memory is; only when that
/// room is full as well is the share dropped at once, one level deeper.
void release_deferred(std::shared_ptr<void> share) noexcept;

/// Drops the two operands `a` and `b` of a node, whose trees reach `levels_a`
/// and `levels_b` levels below them (see levels_below): the shallower one is
/// released first, `a` on a tie. Along a chain the loop then takes the leaf of
/// a level before the level below it, so the list holds a level's parts only,
/// whether the chain grows through `a` or through `b`; a deep operand taken
/// first would leave every level's leaf waiting in the list.
void release_deferred(std::shared_ptr<void> a, int levels_a, std::shared_ptr<void> b, int levels_b) noexcept;

/// How many levels of operands lie below `node`, counted up to `bound`: 0 for
/// a leaf or a null `node`, else 1 plus the most of its operands' levels.
/// `operands(*node, out)` writes the operands of a node (at most two, each
/// possibly null) into `Node const* out[2]` and answers how many; like the
/// release, it must neither throw nor allocate. Visits fewer than 2^(bound+1)
/// nodes.
template <class Node, class Operands>
int levels_below(Node const* node, Operands const& operands, int bound = 4) noexcept {
  if (!node || bound <= 0) return 0;
  Node const* below[2] = {nullptr, nullptr};
  int const count = operands(*node, below);
  if (count == 0) return 0;
  int most = 1;
  for (int i = 0; i < count && most < bound; ++i)
    most = std::max(most, 1 + levels_below(below[i], operands, bound - 1));
  return most;
}

} // namespace kestro::core::entities
