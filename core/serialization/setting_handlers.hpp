// Registered names of the setting implementations. The start-up registrations
// of the deliverables do not include them; code that saves or loads settings
// with implementations registers them first.
//
//   kestro::core::serialization::register_setting_handlers();
//
// Names: setting_h<setting_t, int> "int_setting_handler",
// setting_h<setting_t, std::string> "string_setting_handler",
// bound_setting_h<setting_t, int> "bound_int_setting_handler".
#pragma once

namespace kestro::core::serialization {

/// Registers the three setting implementation classes (idempotent).
void register_setting_handlers();

} // namespace kestro::core::serialization
