// Registered names of the constant and computed parameter classes. The
// start-up registrations of the deliverables do not include them (a handle
// holding a constant or an expression then cannot be saved); code that saves
// or loads such parameters registers them first.
//
//   kestro::core::serialization::register_parameter_handlers();
//
// Names: value_h "constant_parameter_handler", unary_minus_parameter_h
// "unary_minus_parameter_handler", divide_parameter_h "divide_parameter_handler".
#pragma once

namespace kestro::core::serialization {

/// Registers the constant and the two computed parameter classes (idempotent).
void register_parameter_handlers();

} // namespace kestro::core::serialization
