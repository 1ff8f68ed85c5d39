// Meshing of a body graph without recursion.
//
// A boolean node's mesh is made from its operands' meshes. The graph below a
// node may be deep (a union chain of many thousands of levels) and shared (one
// node reached along many paths, as in x = x + x repeated). mesh_graph walks
// it on an explicit stack: every body below the node is meshed once, its
// operands first and in order, and its mesh is kept only until its last reach
// has used it (moved, not copied, into that last use). Time is linear in the
// size of the graph and the call depth does not grow with its depth.
//
//   csg::csg_t node_t::csg() const { return mesh_graph(*this, node_kind_of); }
#pragma once

#include <vector>

#include "scattering/geometry.hpp"

namespace kestro::scattering::csg {
class csg_t;
} // namespace kestro::scattering::csg

namespace kestro::scattering::geometry {

/// How a body combines its operands' meshes.
struct node_rule {
  /// The operand implementations, in meshing order. An operand handle that is
  /// empty answers null here.
  std::vector<abc_geometry_i const*> operands;
  /// The mesh of the body from its operands' meshes (in operand order). Null
  /// for a body without operands (a primitive), which mesh_graph meshes by
  /// its own csg().
  csg::csg_t (*combine)(std::vector<csg::csg_t const*> const& meshes) = nullptr;
};

/// Tells the rule of `body`: its operands and combination for a boolean node,
/// nothing (no operands, no combine) for a primitive.
using node_rule_of = node_rule (*)(abc_geometry_i const& body);

/// The mesh of `root` (a boolean node), every body of the graph below meshed
/// once. A node with an empty operand handle throws kestro_exc
/// "Implementation is empty" before any of its operands is meshed; a body's
/// failure passes unchanged, and nothing stays stored after an exception.
csg::csg_t mesh_graph(abc_geometry_i const& root, node_rule_of rule_of);

} // namespace kestro::scattering::geometry
