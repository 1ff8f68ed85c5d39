// Stand-in for a constraint implementation, which the package's sibling
// modules make outside this system. Its answer to the satisfaction query is
// set by hand; the parameters it constrains are its children.
//
//   constraint_t c = kestro::standins::constraint({width, height}, true);
//   kestro::standins::constraint_of(c).answer = false;
#pragma once

#include <vector>

#include "core/entities/constraint.hpp"

namespace kestro::standins {

class constraint_h : public core::entities::abc_constraint_i {
public:
  constraint_h() = default;
  constraint_h(std::vector<core::parameter_t> parameters, bool answer);
  constraint_h(constraint_h const&) = default;
  ~constraint_h() override;

  /// A copy sharing the constrained parameters.
  constraint_h* do_clone() const override;
  bool is_satisfied() const override;
  /// The constrained parameters, in order.
  void iterate_entities(entity_visitor_type visitor, int depth) override;
  /// Record: answer (1 byte), parameter count (uint64), parameter handle records.
  void save(cereal::BinaryOutputArchive& ar, unsigned int version) const override;
  void load(cereal::BinaryInputArchive& ar, unsigned int version) override;

  std::vector<core::parameter_t> constrained;
  bool answer = true;
};

/// A handle over a new constraint on `parameters` answering `answer`.
core::constraint_t constraint(std::vector<core::parameter_t> parameters, bool answer);

/// The stand-in constraint behind `c` (which must hold one).
constraint_h& constraint_of(core::constraint_t const& c);

} // namespace kestro::standins
