// Bodies combined from other bodies: union, difference, intersection and
// complement. A node holds handles to its operands (sharing their
// implementations) and no mesh: csg() meshes the operands from their current
// values, first operand first, and combines the meshes with the CSG engine.
// Every polygon of a result keeps the colour of the primitive it came from.
//
//   geometry_t both(std::unique_ptr<abc_geometry_i>(new geometry_sum_h<geometry_t>(
//       geometry_t(a), geometry_t(b))));
//   both.impl->csg();   // the union of a's and b's meshes
//
// The same body may be both operands (a + a) and may sit in several nodes.
// A node's csg() meshes the graph below it on an explicit stack, every body
// once however many paths reach it (mesh_cache.hpp): a graph like x = x + x
// repeated, or a union chain of many thousands of levels, meshes in linear
// time without deep recursion. Destroying a node releases operands that it
// owned last through a loop of this thread, so a deep graph is destroyed
// without nesting a destructor call per level. Nodes have the
// settings "Name" and "Notes" only, empty until set. Each class is a template
// over the body handle type, instantiated once, with geometry_t.
#pragma once

#include "scattering/bodies/body_base.hpp"
#include "scattering/geometry.hpp"

namespace kestro::scattering::geometry {

/// What the union, difference and intersection share: two operands and the
/// walk over them. `Derived::combine` (two meshes to one) is all they differ in.
template <class Derived, class G>
class binary_node_base : public body_base<Derived> {
public:
  /// first, then second.
  void iterate_entities(abc_geometry_i::entity_visitor_type visitor, int depth) override;
  /// Meshes `first`, then `second`, and combines the two meshes. Throws
  /// kestro_exc "Implementation is empty", before meshing anything, when
  /// either operand handle has no implementation; an operand's failure passes
  /// unchanged (the second is not meshed when the first fails).
  csg::csg_t csg() const override;

  /// The left operand (a in a + b, a - b, a * b).
  G first;
  /// The right operand.
  G second;

protected:
  /// `first` and `second` are moved in (the node shares their implementations).
  binary_node_base(G&& first, G&& second);
  binary_node_base(binary_node_base const& other) = default;
  /// Releases the operands one level at a time (see the file comment).
  ~binary_node_base() override;
};

/// The union of `first` and `second`.
template <class G>
class geometry_sum_h : public binary_node_base<geometry_sum_h<G>, G> {
public:
  geometry_sum_h(G&& first, G&& second);
  geometry_sum_h(geometry_sum_h const& other) = default;

  /// The union of the meshes `a` and `b`.
  static csg::csg_t combine(csg::csg_t const& a, csg::csg_t const& b);
};

/// `first` minus `second`.
template <class G>
class geometry_diff_h : public binary_node_base<geometry_diff_h<G>, G> {
public:
  geometry_diff_h(G&& first, G&& second);
  geometry_diff_h(geometry_diff_h const& other) = default;

  /// The mesh `a` minus the mesh `b`.
  static csg::csg_t combine(csg::csg_t const& a, csg::csg_t const& b);
};

/// The intersection of `first` and `second`.
template <class G>
class geometry_intersect_h : public binary_node_base<geometry_intersect_h<G>, G> {
public:
  geometry_intersect_h(G&& first, G&& second);
  geometry_intersect_h(geometry_intersect_h const& other) = default;

  /// The intersection of the meshes `a` and `b`.
  static csg::csg_t combine(csg::csg_t const& a, csg::csg_t const& b);
};

/// The complement of `operand`: its mesh with every polygon flipped (corner
/// order reversed, corner normals and plane negated), so every polygon faces
/// into the operand. As an operand of another node it stands for everything
/// outside the operand. The complement of a mesh without polygons swaps the
/// empty set and the whole space (csg::csg_complement). No orientation pass
/// runs on it.
template <class G>
class geometry_inverse_h : public body_base<geometry_inverse_h<G>> {
public:
  explicit geometry_inverse_h(G&& operand);
  geometry_inverse_h(geometry_inverse_h const& other) = default;
  /// Releases the operand one level at a time (see the file comment).
  ~geometry_inverse_h() override;

  void iterate_entities(abc_geometry_i::entity_visitor_type visitor, int depth) override;
  /// Throws kestro_exc "Implementation is empty" when `operand` has none.
  csg::csg_t csg() const override;

  G operand;
};

extern template class binary_node_base<geometry_sum_h<geometry_t>, geometry_t>;
extern template class binary_node_base<geometry_diff_h<geometry_t>, geometry_t>;
extern template class binary_node_base<geometry_intersect_h<geometry_t>, geometry_t>;
extern template class geometry_sum_h<geometry_t>;
extern template class geometry_diff_h<geometry_t>;
extern template class geometry_intersect_h<geometry_t>;
extern template class geometry_inverse_h<geometry_t>;

} // namespace kestro::scattering::geometry
