// The constraint handle.
#include "core/entities/constraint.hpp"

#include "core/entities/handle_copy.hpp"

namespace kestro::core {

namespace entities {
// Gives the constraint types their out-of-line members, leaving ownership and wiring to the
// entity_t base.
abc_constraint_i::~abc_constraint_i() = default;
} // namespace entities

constraint_t::constraint_t(std::unique_ptr<entities::abc_constraint_i>&& implementation)
    : base_type(std::move(implementation)) {}

constraint_t::~constraint_t() = default;

// The caller must delete the returned handle.
constraint_t* constraint_t::clone() const { return clone_handle(*this); }

} // namespace kestro::core
