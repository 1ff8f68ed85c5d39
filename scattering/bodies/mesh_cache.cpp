// The iterative mesher of body graphs.
#include "scattering/bodies/mesh_cache.hpp"

#include <cstddef>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/errors.hpp"
#include "scattering/csg/csg.hpp"

namespace kestro::scattering::geometry {

namespace {

/// What is known of one body of the graph.
struct body_state {
  node_rule rule;
  /// Reaches (operand slots naming this body) not yet answered.
  std::size_t remaining = 0;
  /// The mesh once made, until its last reach has taken it.
  std::optional<csg::csg_t> mesh;
};

/// A body being meshed: its state and the next operand to make.
struct frame {
  abc_geometry_i const* body;
  std::size_t next = 0;
};

} // namespace

csg::csg_t mesh_graph(abc_geometry_i const& root, node_rule_of rule_of) {
  // Pass 1: each body's rule and its number of reaches, each body once.
  std::unordered_map<abc_geometry_i const*, body_state> bodies;
  {
    std::vector<abc_geometry_i const*> pending{&root};
    bodies[&root].rule = rule_of(root);
    bodies[&root].remaining = 1;
    while (!pending.empty()) {
      abc_geometry_i const* const body = pending.back();
      pending.pop_back();
      for (abc_geometry_i const* operand : bodies[body].rule.operands) {
        if (!operand) continue;
        auto [it, first_reach] = bodies.try_emplace(operand);
        ++it->second.remaining;
        if (first_reach) {
          it->second.rule = rule_of(*operand);
          pending.push_back(operand);
        }
      }
    }
  }

  // The mesh of `body` for one of its reaches: the last one takes it.
  auto take = [&bodies](abc_geometry_i const* body) -> csg::csg_t {
    body_state& state = bodies.at(body);
    if (--state.remaining == 0) return std::move(*state.mesh);
    return *state.mesh;
  };
  // The meshes of one node's operands, while they are being combined.
  std::vector<csg::csg_t> operand_meshes;
  std::vector<csg::csg_t const*> pointers;

  // Pass 2: depth first, operands in order, each body meshed on first reach.
  std::vector<frame> stack{{&root}};
  while (true) {
    frame& top = stack.back();
    body_state& state = bodies.at(top.body);
    if (top.next == 0) {
      if (!state.rule.combine) {
        state.mesh = top.body->csg();
      } else {
        for (abc_geometry_i const* operand : state.rule.operands)
          kestro_assert(operand != nullptr, "Implementation is empty");
      }
    }
    if (state.rule.combine && top.next < state.rule.operands.size()) {
      abc_geometry_i const* const operand = state.rule.operands[top.next++];
      if (!bodies.at(operand).mesh) stack.push_back({operand});
      continue;
    }
    if (state.rule.combine && !state.mesh) {
      operand_meshes.clear();
      for (abc_geometry_i const* operand : state.rule.operands) operand_meshes.push_back(take(operand));
      pointers.clear();
      for (csg::csg_t const& mesh : operand_meshes) pointers.push_back(&mesh);
      state.mesh = state.rule.combine(pointers);
      operand_meshes.clear();
    }
    stack.pop_back();
    if (stack.empty()) break;
  }
  return take(&root);
}

} // namespace kestro::scattering::geometry
