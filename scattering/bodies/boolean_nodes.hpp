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
// The same body may be both operands (a + a) and may sit in several nodes; a
// body reached along several paths is meshed once per path. Nodes have the
// settings "Name" and "Notes" only, empty until set. Each class is a template
// over the body handle type, instantiated once, with geometry_t.
#pragma once

#include "scattering/geometry.hpp"

namespace kestro::scattering::geometry {

/// The union of `first` and `second`.
template <class G>
class geometry_sum_h : public abc_geometry_i {
public:
  /// `first` and `second` are moved in (the node shares their implementations).
  geometry_sum_h(G&& first, G&& second);
  geometry_sum_h(geometry_sum_h const& other) = default;
  ~geometry_sum_h() override;

  geometry_sum_h* do_clone() const override;
  /// first, then second.
  void iterate_entities(entity_visitor_type visitor, int depth) override;
  /// Throws kestro_exc "not implemented": bodies cannot be stored.
  void save(cereal::BinaryOutputArchive& ar, unsigned int version) const override;
  /// Throws kestro_exc "not implemented": bodies cannot be stored.
  void load(cereal::BinaryInputArchive& ar, unsigned int version) override;
  /// Meshes `first`, then `second`, and answers their union. Throws kestro_exc
  /// "Implementation is empty", before meshing anything, when either operand
  /// handle has no implementation; an operand's failure passes unchanged (the
  /// second is not meshed when the first fails).
  csg::csg_t csg() const override;

  /// The left operand (a in a + b).
  G first;
  /// The right operand.
  G second;
};

/// `first` minus `second`.
template <class G>
class geometry_diff_h : public abc_geometry_i {
public:
  /// `first` and `second` are moved in (the node shares their implementations).
  geometry_diff_h(G&& first, G&& second);
  geometry_diff_h(geometry_diff_h const& other) = default;
  ~geometry_diff_h() override;

  geometry_diff_h* do_clone() const override;
  /// first, then second.
  void iterate_entities(entity_visitor_type visitor, int depth) override;
  /// Throws kestro_exc "not implemented": bodies cannot be stored.
  void save(cereal::BinaryOutputArchive& ar, unsigned int version) const override;
  /// Throws kestro_exc "not implemented": bodies cannot be stored.
  void load(cereal::BinaryInputArchive& ar, unsigned int version) override;
  /// Meshes `first`, then `second`, and answers the first mesh minus the second. Throws kestro_exc
  /// "Implementation is empty", before meshing anything, when either operand
  /// handle has no implementation; an operand's failure passes unchanged (the
  /// second is not meshed when the first fails).
  csg::csg_t csg() const override;

  /// The left operand (a in a - b).
  G first;
  /// The right operand.
  G second;
};

/// The intersection of `first` and `second`.
template <class G>
class geometry_intersect_h : public abc_geometry_i {
public:
  /// `first` and `second` are moved in (the node shares their implementations).
  geometry_intersect_h(G&& first, G&& second);
  geometry_intersect_h(geometry_intersect_h const& other) = default;
  ~geometry_intersect_h() override;

  geometry_intersect_h* do_clone() const override;
  /// first, then second.
  void iterate_entities(entity_visitor_type visitor, int depth) override;
  /// Throws kestro_exc "not implemented": bodies cannot be stored.
  void save(cereal::BinaryOutputArchive& ar, unsigned int version) const override;
  /// Throws kestro_exc "not implemented": bodies cannot be stored.
  void load(cereal::BinaryInputArchive& ar, unsigned int version) override;
  /// Meshes `first`, then `second`, and answers their intersection. Throws kestro_exc
  /// "Implementation is empty", before meshing anything, when either operand
  /// handle has no implementation; an operand's failure passes unchanged (the
  /// second is not meshed when the first fails).
  csg::csg_t csg() const override;

  /// The left operand (a in a * b).
  G first;
  /// The right operand.
  G second;
};

/// The complement of `operand`: its mesh with every polygon flipped (corner
/// order reversed, corner normals and plane negated), so every polygon faces
/// into the operand. As an operand of another node it stands for everything
/// outside the operand. No orientation pass runs on it.
template <class G>
class geometry_inverse_h : public abc_geometry_i {
public:
  explicit geometry_inverse_h(G&& operand);
  geometry_inverse_h(geometry_inverse_h const& other) = default;
  ~geometry_inverse_h() override;

  geometry_inverse_h* do_clone() const override;
  void iterate_entities(entity_visitor_type visitor, int depth) override;
  /// Throws kestro_exc "not implemented": bodies cannot be stored.
  void save(cereal::BinaryOutputArchive& ar, unsigned int version) const override;
  /// Throws kestro_exc "not implemented": bodies cannot be stored.
  void load(cereal::BinaryInputArchive& ar, unsigned int version) override;
  /// Throws kestro_exc "Implementation is empty" when `operand` has none.
  csg::csg_t csg() const override;

  G operand;
};

extern template class geometry_sum_h<geometry_t>;
extern template class geometry_diff_h<geometry_t>;
extern template class geometry_intersect_h<geometry_t>;
extern template class geometry_inverse_h<geometry_t>;

} // namespace kestro::scattering::geometry
