// The boolean body nodes and their one instantiation over geometry_t.
#include "scattering/bodies/boolean_nodes.hpp"

#include <utility>

#include "core/errors.hpp"
#include "scattering/csg/csg.hpp"

namespace kestro::scattering::geometry {

namespace {

/// The refusal of a node whose operand handle is empty.
constexpr char const empty_implementation[] = "Implementation is empty";

[[noreturn]] void refuse_storage() { kestro_throw("not implemented"); }

/// The meshes of `first`, then of `second`, refusing an empty operand first.
template <class G>
std::pair<csg::csg_t, csg::csg_t> operand_meshes(G const& first, G const& second) {
  kestro_assert(first.impl != nullptr && second.impl != nullptr, empty_implementation);
  csg::csg_t a = first.impl->csg();
  csg::csg_t b = second.impl->csg();
  return {std::move(a), std::move(b)};
}

} // namespace

// --- geometry_sum_h

template <class G>
geometry_sum_h<G>::geometry_sum_h(G&& first_, G&& second_) : first(std::move(first_)), second(std::move(second_)) {}

template <class G>
geometry_sum_h<G>::~geometry_sum_h() = default;

template <class G>
geometry_sum_h<G>* geometry_sum_h<G>::do_clone() const {
  return new geometry_sum_h(*this);
}

template <class G>
void geometry_sum_h<G>::iterate_entities(entity_visitor_type visitor, int depth) {
  first.iterate_entities(visitor, depth);
  second.iterate_entities(visitor, depth);
}

template <class G>
void geometry_sum_h<G>::save(cereal::BinaryOutputArchive&, unsigned int) const {
  refuse_storage();
}

template <class G>
void geometry_sum_h<G>::load(cereal::BinaryInputArchive&, unsigned int) {
  refuse_storage();
}

template <class G>
csg::csg_t geometry_sum_h<G>::csg() const {
  auto const [a, b] = operand_meshes(first, second);
  return csg::csg_union(a, b);
}

// --- geometry_diff_h

template <class G>
geometry_diff_h<G>::geometry_diff_h(G&& first_, G&& second_) : first(std::move(first_)), second(std::move(second_)) {}

template <class G>
geometry_diff_h<G>::~geometry_diff_h() = default;

template <class G>
geometry_diff_h<G>* geometry_diff_h<G>::do_clone() const {
  return new geometry_diff_h(*this);
}

template <class G>
void geometry_diff_h<G>::iterate_entities(entity_visitor_type visitor, int depth) {
  first.iterate_entities(visitor, depth);
  second.iterate_entities(visitor, depth);
}

template <class G>
void geometry_diff_h<G>::save(cereal::BinaryOutputArchive&, unsigned int) const {
  refuse_storage();
}

template <class G>
void geometry_diff_h<G>::load(cereal::BinaryInputArchive&, unsigned int) {
  refuse_storage();
}

template <class G>
csg::csg_t geometry_diff_h<G>::csg() const {
  auto const [a, b] = operand_meshes(first, second);
  return a - b;
}

// --- geometry_intersect_h

template <class G>
geometry_intersect_h<G>::geometry_intersect_h(G&& first_, G&& second_) : first(std::move(first_)), second(std::move(second_)) {}

template <class G>
geometry_intersect_h<G>::~geometry_intersect_h() = default;

template <class G>
geometry_intersect_h<G>* geometry_intersect_h<G>::do_clone() const {
  return new geometry_intersect_h(*this);
}

template <class G>
void geometry_intersect_h<G>::iterate_entities(entity_visitor_type visitor, int depth) {
  first.iterate_entities(visitor, depth);
  second.iterate_entities(visitor, depth);
}

template <class G>
void geometry_intersect_h<G>::save(cereal::BinaryOutputArchive&, unsigned int) const {
  refuse_storage();
}

template <class G>
void geometry_intersect_h<G>::load(cereal::BinaryInputArchive&, unsigned int) {
  refuse_storage();
}

template <class G>
csg::csg_t geometry_intersect_h<G>::csg() const {
  auto const [a, b] = operand_meshes(first, second);
  return a * b;
}

// --- complement

template <class G>
geometry_inverse_h<G>::geometry_inverse_h(G&& operand_) : operand(std::move(operand_)) {}

template <class G>
geometry_inverse_h<G>::~geometry_inverse_h() = default;

template <class G>
geometry_inverse_h<G>* geometry_inverse_h<G>::do_clone() const {
  return new geometry_inverse_h(*this);
}

template <class G>
void geometry_inverse_h<G>::iterate_entities(entity_visitor_type visitor, int depth) {
  operand.iterate_entities(visitor, depth);
}

template <class G>
void geometry_inverse_h<G>::save(cereal::BinaryOutputArchive&, unsigned int) const {
  refuse_storage();
}

template <class G>
void geometry_inverse_h<G>::load(cereal::BinaryInputArchive&, unsigned int) {
  refuse_storage();
}

template <class G>
csg::csg_t geometry_inverse_h<G>::csg() const {
  kestro_assert(operand.impl != nullptr, empty_implementation);
  csg::csg_t mesh = operand.impl->csg();
  for (csg::polygon_t& p : mesh.polygons) p.flip();
  return mesh;
}

template class geometry_sum_h<geometry_t>;
template class geometry_diff_h<geometry_t>;
template class geometry_intersect_h<geometry_t>;
template class geometry_inverse_h<geometry_t>;

} // namespace kestro::scattering::geometry
