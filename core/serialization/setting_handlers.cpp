// Registration of the setting implementation classes.
#include "core/serialization/setting_handlers.hpp"

#include "core/entities/setting.hpp"
#include "core/serialization/handler_registry.hpp"

// Binds three setting classes to their record names and enters them in the module's handler
// registry when called. A name is what loading looks up, so changing one makes records saved under
// the old name fail to load.
KESTRO_HANDLER_NAME("int_setting_handler", kestro::core::entities::setting_h<kestro::core::setting_t, int>);
KESTRO_HANDLER_NAME("string_setting_handler",
                    kestro::core::entities::setting_h<kestro::core::setting_t, std::string>);
KESTRO_HANDLER_NAME("bound_int_setting_handler", kestro::core::entities::bound_setting_h<kestro::core::setting_t, int>);

namespace kestro::core::serialization {

// Each class needs its KESTRO_HANDLER_NAME above, or its line here does not compile.
void register_setting_handlers() {
  register_handler_class<entities::setting_h<setting_t, int>>();
  register_handler_class<entities::setting_h<setting_t, std::string>>();
  register_handler_class<entities::bound_setting_h<setting_t, int>>();
}

} // namespace kestro::core::serialization
