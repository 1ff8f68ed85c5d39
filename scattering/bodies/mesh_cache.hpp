// Sharing of meshes between the paths of one boolean-node mesh request.
//
// One node implementation may be reached along many paths (a + a, or
// x = x + x repeated): meshing it once per path costs time exponential in the
// depth. The outermost boolean-node csg() on a thread opens a call: a linear
// pass over the node graph below it counts how often each node is reached,
// and during that call a node reached twice or more is meshed once and
// answered from a copy afterwards. An entry is dropped when its last use has
// been answered, and the whole call state when the outermost csg() returns or
// throws. Nodes reached once are never copied or kept.
//
//   csg::csg_t node_t::csg() const {
//     return mesh_once(*this, list_operands, [this] { return mesh_uncached(); });
//   }
#pragma once

#include <functional>
#include <vector>

#include "scattering/geometry.hpp"

namespace kestro::scattering::geometry {

/// Appends to `out` the operand implementations of `body` when `body` is a
/// boolean node (empty operand handles are skipped); appends nothing for any
/// other body.
using operand_lister = void (*)(abc_geometry_i const& body, std::vector<abc_geometry_i const*>& out);

/// The mesh of the boolean node `node`, as `compute` makes it. Outside any
/// call this opens one (counting reaches below `node` with `operands`) and
/// closes it on return or throw; inside a call a node reached more than once
/// is computed on its first reach only, later reaches get an equal copy.
/// The answer equals compute()'s; exceptions from `compute` pass unchanged
/// and leave nothing stored.
csg::csg_t mesh_once(abc_geometry_i const& node, operand_lister operands,
                     std::function<csg::csg_t()> const& compute);

} // namespace kestro::scattering::geometry
