// The boolean body nodes and their one instantiation over geometry_t.
#include "scattering/bodies/boolean_nodes.hpp"

#include <utility>

#include "core/errors.hpp"
#include "scattering/csg/csg.hpp"

namespace kestro::scattering::geometry {

namespace {

/// The refusal of a node whose operand handle is empty.
constexpr char const empty_implementation[] = "Implementation is empty";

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
  csg::csg_t const a = first.impl->csg();
  csg::csg_t const b = second.impl->csg();
  return Derived::combine(a, b);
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
  csg::csg_t mesh = operand.impl->csg();
  for (csg::polygon_t& p : mesh.polygons) p.flip();
  return mesh;
}

template class binary_node_base<geometry_sum_h<geometry_t>, geometry_t>;
template class binary_node_base<geometry_diff_h<geometry_t>, geometry_t>;
template class binary_node_base<geometry_intersect_h<geometry_t>, geometry_t>;
template class geometry_sum_h<geometry_t>;
template class geometry_diff_h<geometry_t>;
template class geometry_intersect_h<geometry_t>;
template class geometry_inverse_h<geometry_t>;

} // namespace kestro::scattering::geometry
