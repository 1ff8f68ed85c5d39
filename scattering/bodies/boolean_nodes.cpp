// The boolean body nodes and their one instantiation over geometry_t.
#include "scattering/bodies/boolean_nodes.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "core/entities/deferred_release.hpp"
#include "core/errors.hpp"
#include "scattering/bodies/mesh_cache.hpp"
#include "scattering/csg/csg.hpp"

namespace kestro::scattering::geometry {

namespace {

/// The refusal of a node whose operand handle is empty.
constexpr char const empty_implementation[] = "Implementation is empty";

// Adapts a node's static two-mesh combine to the one function-pointer type that node_rule stores.
// mesh_graph passes as many meshes as the rule lists operands, so indices 0 and 1 exist. For a + a
// the shared operand starts with two reaches: the first take copies its mesh (2 to 1), the second
// moves it (1 to 0), so the two pointers still name separate meshes.
template <class Derived>
csg::csg_t combine_two(std::vector<csg::csg_t const*> const& meshes) {
  return Derived::combine(*meshes[0], *meshes[1]);
}

csg::csg_t complement_of(std::vector<csg::csg_t const*> const& meshes) { return csg::csg_complement(*meshes[0]); }

// Deducing Node from the argument binds the rule to that class's own combine. The rule holds raw
// pointers, so the node must outlive it; an empty handle becomes null here and is refused later by
// mesh_graph.
template <class Node>
node_rule binary_rule(Node const& node) {
  return {{node.first.impl.get(), node.second.impl.get()}, &combine_two<Node>};
}

/// The rule of mesh_graph for the nodes of this file; a primitive for any
/// other body.
node_rule rule_of(abc_geometry_i const& body) {
  // Each boolean class needs a case here. A node that fell through would count as a primitive, so
  // mesh_graph would call its csg(), which starts mesh_graph on the same node again without end.
  if (auto const* sum = dynamic_cast<geometry_sum_h<geometry_t> const*>(&body)) return binary_rule(*sum);
  if (auto const* diff = dynamic_cast<geometry_diff_h<geometry_t> const*>(&body)) return binary_rule(*diff);
  if (auto const* both = dynamic_cast<geometry_intersect_h<geometry_t> const*>(&body)) return binary_rule(*both);
  if (auto const* inverse = dynamic_cast<geometry_inverse_h<geometry_t> const*>(&body))
    return {{inverse->operand.impl.get()}, &complement_of};
  // The null combine tells mesh_graph to mesh this body through its own csg().
  return {};
}

/// The operands of a node of this file, none for any other body: what
/// levels_below counts to order a release (it neither throws nor allocates).
int operands_of(abc_geometry_i const& body, abc_geometry_i const* (&out)[2]) noexcept {
  // Generic because each binary class derives from a different binary_node_base instantiation,
  // leaving no common type that has both operands. Empty handles are written as null and still
  // counted.
  auto const both = [&out](auto const& node) {
    out[0] = node.first.impl.get();
    out[1] = node.second.impl.get();
    return 2;
  };
  if (auto const* sum = dynamic_cast<geometry_sum_h<geometry_t> const*>(&body)) return both(*sum);
  if (auto const* diff = dynamic_cast<geometry_diff_h<geometry_t> const*>(&body)) return both(*diff);
  if (auto const* common = dynamic_cast<geometry_intersect_h<geometry_t> const*>(&body)) return both(*common);
  if (auto const* inverse = dynamic_cast<geometry_inverse_h<geometry_t> const*>(&body)) {
    out[0] = inverse->operand.impl.get();
    return 1;
  }
  return 0;
}

} // namespace

// --- binary_node_base

template <class Derived, class G>
binary_node_base<Derived, G>::binary_node_base(G&& first_, G&& second_)
    : first(std::move(first_)), second(std::move(second_)) {}

template <class Derived, class G>
binary_node_base<Derived, G>::~binary_node_base() {
  using core::entities::levels_below;
  // Both depths are taken before either handle is moved from, since an emptied handle would no
  // longer lead to its operands.
  int const first_levels = levels_below(first.impl.get(), operands_of);
  int const second_levels = levels_below(second.impl.get(), operands_of);
  core::entities::release_deferred(std::move(first.impl), first_levels, std::move(second.impl), second_levels);
}

template <class Derived, class G>
void binary_node_base<Derived, G>::iterate_entities(abc_geometry_i::entity_visitor_type visitor, int depth) {
  // The node passes depth on unchanged, adding no level of its own. With a + a the shared body is
  // walked twice.
  first.iterate_entities(visitor, depth);
  second.iterate_entities(visitor, depth);
}

template <class Derived, class G>
csg::csg_t binary_node_base<Derived, G>::csg() const {
  // Covers this node's handles only; mesh_graph checks deeper nodes when it reaches them, and
  // combines them by their rules without calling their csg().
  kestro_assert(first.impl != nullptr && second.impl != nullptr, empty_implementation);
  return mesh_graph(*this, rule_of);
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
  // Operand order matters here, unlike in a union: a is the mesh of first, b that of second.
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
geometry_inverse_h<G>::~geometry_inverse_h() {
  // With a single operand there is no release order to choose, so no levels are counted.
  core::entities::release_deferred(std::move(operand.impl));
}

template <class G>
void geometry_inverse_h<G>::iterate_entities(abc_geometry_i::entity_visitor_type visitor, int depth) {
  operand.iterate_entities(visitor, depth);
}

template <class G>
csg::csg_t geometry_inverse_h<G>::csg() const {
  kestro_assert(operand.impl != nullptr, empty_implementation);
  return mesh_graph(*this, rule_of);
}

// The member definitions are visible in this source alone, so these instantiations supply what the
// header's extern template declarations promise. Another handle type would need its own set, and
// rule_of and operands_of would have to recognise it.
template class binary_node_base<geometry_sum_h<geometry_t>, geometry_t>;
template class binary_node_base<geometry_diff_h<geometry_t>, geometry_t>;
template class binary_node_base<geometry_intersect_h<geometry_t>, geometry_t>;
template class geometry_sum_h<geometry_t>;
template class geometry_diff_h<geometry_t>;
template class geometry_intersect_h<geometry_t>;
template class geometry_inverse_h<geometry_t>;

} // namespace kestro::scattering::geometry
