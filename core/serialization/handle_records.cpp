// load_handle for setting handles.
#include "core/serialization/handle_records.hpp"

#include "core/entities/setting.hpp"

namespace kestro::core::serialization {

template <>
void load_handle<setting_t>(cereal::BinaryInputArchive& ar, setting_t& handle) {
  load_handle_record(ar, handle);
}

} // namespace kestro::core::serialization
