// The boolean body nodes and their one instantiation over geometry_t.
#include "scattering/bodies/boolean_nodes.hpp"

#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "scattering/bodies/mesh_cache.hpp"
#include "scattering/csg/csg.hpp"

namespace kestro::scattering::geometry {

namespace {

/// The refusal of a node whose operand handle is empty.
constexpr char const empty_implementation[] = "Implementation is empty";

template <class Node>
void push_binary_operands(Node const* node, std::vector<abc_geometry_i const*>& out) {
  if (node->first.impl) out.push_back(node->first.impl.get());
  if (node->second.impl) out.push_back(node->second.impl.get());
}

/// The operand lister of mesh_once for the nodes of this file: the operand
/// implementations of a union, difference, intersection or complement, in
/// order, and nothing for any other body.
void list_operands(abc_geometry_i const& body, std::vector<abc_geometry_i const*>& out) {
  if (auto const* sum = dynamic_cast<geometry_sum_h<geometry_t> const*>(&body))
    push_binary_operands(sum, out);
  else if (auto const* diff = dynamic_cast<geometry_diff_h<geometry_t> const*>(&body))
    push_binary_operands(diff, out);
  else if (auto const* both = dynamic_cast<geometry_intersect_h<geometry_t> const*>(&body))
    push_binary_operands(both, out);
  else if (auto const* inverse = dynamic_cast<geometry_inverse_h<geometry_t> const*>(&body)) {
    if (inverse->operand.impl) out.push_back(inverse->operand.impl.get());
  }
}

} // namespace

// --- binary_node_base

template <class Derived, class G>
binary_node_base<Derived, G>::binary_node_base(G&& first_, G&& second_)
    : first(std::move(first_)), second(std::move(second_)) {}

template <class Derived, class G>
void binary_node_base<Derived, G>::iterate_entities(abc_geometry_i::entity_visitor_type visitor, int depth) {
  first.iterate_entities(visitor, depth);
  second.iterate_entities(visitor, depth);
}

template <class Derived, class G>
csg::csg_t binary_node_base<Derived, G>::csg() const {
  kestro_assert(first.impl != nullptr && second.impl != nullptr, empty_implementation);
  // Operands shared along several paths below the outermost node are meshed
  // once per outermost call (see mesh_cache.hpp).
  return mesh_once(*this, list_operands, [this] {
    csg::csg_t const a = first.impl->csg();
    csg::csg_t const b = second.impl->csg();
    return Derived::combine(a, b);
  });
}

// --- union, difference, intersection

template <class G>
geometry_sum_h<G>::geometry_sum_h(G&& first, G&& second)
    : geometry_sum_h::binary_node_base(std::move(first), std::move(second)) {}

template <class G>
csg::csg_t geometry_sum_h<G>::combine(csg::csg_t const& a, csg::csg_t const& b) {
  return csg::csg_union(a, b);
}

template <class G>
geometry_diff_h<G>::geometry_diff_h(G&& first, G&& second)
    : geometry_diff_h::binary_node_base(std::move(first), std::move(second)) {}

template <class G>
csg::csg_t geometry_diff_h<G>::combine(csg::csg_t const& a, csg::csg_t const& b) {
  return a - b;
}

template <class G>
geometry_intersect_h<G>::geometry_intersect_h(G&& first, G&& second)
    : geometry_intersect_h::binary_node_base(std::move(first), std::move(second)) {}

template <class G>
csg::csg_t geometry_intersect_h<G>::combine(csg::csg_t const& a, csg::csg_t const& b) {
  return a * b;
}

// --- complement

template <class G>
geometry_inverse_h<G>::geometry_inverse_h(G&& operand_) : operand(std::move(operand_)) {}

template <class G>
void geometry_inverse_h<G>::iterate_entities(abc_geometry_i::entity_visitor_type visitor, int depth) {
  operand.iterate_entities(visitor, depth);
}

template <class G>
csg::csg_t geometry_inverse_h<G>::csg() const {
  kestro_assert(operand.impl != nullptr, empty_implementation);
  return mesh_once(*this, list_operands, [this] {
    csg::csg_t mesh = operand.impl->csg();
    for (csg::polygon_t& p : mesh.polygons) p.flip();
    return mesh;
  });
}

template class binary_node_base<geometry_sum_h<geometry_t>, geometry_t>;
template class binary_node_base<geometry_diff_h<geometry_t>, geometry_t>;
template class binary_node_base<geometry_intersect_h<geometry_t>, geometry_t>;
template class geometry_sum_h<geometry_t>;
template class geometry_diff_h<geometry_t>;
template class geometry_intersect_h<geometry_t>;
template class geometry_inverse_h<geometry_t>;

} // namespace kestro::scattering::geometry
