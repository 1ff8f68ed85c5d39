// The per-thread state of one outermost boolean-node mesh request.
#include "scattering/bodies/mesh_cache.hpp"

#include <cstddef>
#include <optional>
#include <unordered_map>
#include <utility>

#include "scattering/csg/csg.hpp"

namespace kestro::scattering::geometry {

namespace {

/// A node reached more than once in the open call.
struct shared_node {
  /// Reaches not yet answered; the entry is dropped when this reaches 0.
  std::size_t remaining = 0;
  /// The node's mesh once its first reach has computed it.
  std::optional<csg::csg_t> mesh;
};

/// The state of the open call: only nodes reached two or more times.
using call_state = std::unordered_map<abc_geometry_i const*, shared_node>;

/// The open call of this thread, or null outside any boolean-node csg().
/// Set and cleared by mesh_once's outermost frame only.
thread_local call_state* open_call = nullptr;

/// Counts how often each boolean node below `root` (root included, once) is
/// reached through operand handles, keeping the nodes reached twice or more.
/// Each node's operands are listed once, so the pass is linear in the size of
/// the graph however many paths it has.
call_state count_reaches(abc_geometry_i const& root, operand_lister operands) {
  std::unordered_map<abc_geometry_i const*, std::size_t> reaches{{&root, 1}};
  std::vector<abc_geometry_i const*> pending{&root};
  std::vector<abc_geometry_i const*> listed;
  while (!pending.empty()) {
    abc_geometry_i const* const body = pending.back();
    pending.pop_back();
    listed.clear();
    operands(*body, listed);
    for (abc_geometry_i const* const operand : listed) {
      auto const [it, first_reach] = reaches.try_emplace(operand, 0);
      ++it->second;
      if (first_reach) pending.push_back(operand);
    }
  }
  call_state shared;
  for (auto const& [body, count] : reaches)
    if (count >= 2) shared[body].remaining = count;
  return shared;
}

/// Closes the open call when the outermost mesh_once frame ends.
struct call_closer {
  ~call_closer() { open_call = nullptr; }
};

} // namespace

csg::csg_t mesh_once(abc_geometry_i const& node, operand_lister operands,
                     std::function<csg::csg_t()> const& compute) {
  if (open_call == nullptr) {
    // The outermost node: it is reached once, so it is computed directly.
    // The call stays open even when nothing is shared, so that nested nodes
    // do not each count their own subgraph again.
    call_state state = count_reaches(node, operands);
    open_call = &state;
    call_closer const closer;
    return compute();
  }

  // Primitives never come here; a node reached once (or one the counting
  // pass did not see) is not shared and is computed as it stands.
  auto it = open_call->find(&node);
  if (it == open_call->end()) return compute();

  if (!it->second.mesh) {
    csg::csg_t mesh = compute();
    // Nothing is inserted during a call, so the entry is still there unless a
    // graph that reaches itself went through it: look it up again rather
    // than trust the iterator.
    it = open_call->find(&node);
    if (it == open_call->end()) return mesh;
    if (--it->second.remaining == 0) {
      open_call->erase(it);
      return mesh;
    }
    it->second.mesh = mesh;
    return mesh;
  }

  if (--it->second.remaining == 0) {
    csg::csg_t last = std::move(*it->second.mesh);
    open_call->erase(it);
    return last;
  }
  return *it->second.mesh;
}

} // namespace kestro::scattering::geometry
