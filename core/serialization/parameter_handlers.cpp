// Registration of the constant and computed parameter classes.
#include "core/serialization/parameter_handlers.hpp"

#include "core/entities/math_parameter.hpp"
#include "core/serialization/handler_registry.hpp"

// Binds three parameter classes to the names their records carry and enters them in the module's
// handler registry on request. The names come before the function because register_handler_class
// reads handler_name of its class when it is instantiated.
KESTRO_HANDLER_NAME("constant_parameter_handler", kestro::core::entities::value_h<kestro::core::parameter_t>);
KESTRO_HANDLER_NAME("unary_minus_parameter_handler",
                    kestro::core::entities::unary_minus_parameter_h<kestro::core::parameter_t>);
KESTRO_HANDLER_NAME("divide_parameter_handler", kestro::core::entities::divide_parameter_h<kestro::core::parameter_t>);

namespace kestro::core::serialization {

// Also declares class version 0 for each class.
void register_parameter_handlers() {
  register_handler_class<entities::value_h<parameter_t>>();
  register_handler_class<entities::unary_minus_parameter_h<parameter_t>>();
  register_handler_class<entities::divide_parameter_h<parameter_t>>();
}

} // namespace kestro::core::serialization
