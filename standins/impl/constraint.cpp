// Stand-in constraint implementation (made outside the system in the package).
#include "standins/impl/constraint.hpp"

#include <cstdint>

#include <cereal/archives/binary.hpp>

#include "core/serialization/checked_io.hpp"
#include "core/serialization/entity_records.hpp"
#include "core/variable.hpp"

namespace kestro::standins {

using core::constraint_t;
using core::parameter_t;
namespace serialization = core::serialization;

// Answers the satisfaction query with a flag set by hand and ignores the constrained parameters'
// values. Those parameters matter only as children in the entity walk and in the record, where
// save and load must keep the same field order. The factory wraps an implementation in a handle,
// and constraint_of reaches back into it to change the flag.
constraint_h::constraint_h(std::vector<parameter_t> parameters, bool answer_value)
    : constrained(std::move(parameters)), answer(answer_value) {}

constraint_h::~constraint_h() = default;

constraint_h* constraint_h::do_clone() const { return new constraint_h(*this); }

bool constraint_h::is_satisfied() const { return answer; }

void constraint_h::iterate_entities(entity_visitor_type visitor, int depth) {
  for (auto& p : constrained) p.iterate_entities(visitor, depth);
}

void constraint_h::save(cereal::BinaryOutputArchive& ar, unsigned int) const {
  serialization::save_bool(ar, answer);
  std::uint64_t const count = constrained.size();
  ar(count);
  for (auto const& p : constrained) serialization::save_handle(ar, p);
}

void constraint_h::load(cereal::BinaryInputArchive& ar, unsigned int) {
  answer = serialization::load_bool(ar);
  std::uint64_t const count = serialization::load_count(ar, 4);
  // Handles are read into a local vector and moved in last, so a throw while reading one leaves
  // the constrained list as it was.
  std::vector<parameter_t> loaded(count);
  for (auto& p : loaded) serialization::load_handle(ar, p);
  constrained = std::move(loaded);
}

constraint_t constraint(std::vector<parameter_t> parameters, bool answer) {
  return constraint_t(std::make_unique<constraint_h>(std::move(parameters), answer));
}

// The handle must not be empty, as impl is dereferenced first. An implementation of another type
// makes the reference cast throw std::bad_cast.
constraint_h& constraint_of(constraint_t const& c) { return dynamic_cast<constraint_h&>(*c.impl); }

} // namespace kestro::standins
