// Record fields of variable_t.
#include "core/variable.hpp"

#include <cstdint>
#include <string>

#include <cereal/archives/binary.hpp>

#include "core/serialization/checked_io.hpp"
#include "core/serialization/handler_pointer.hpp"
#include "core/serialization/handler_registry.hpp"

namespace kestro::core {

namespace {
// The top bit of a pointer id marks the occurrence that carries the value. cereal numbers new
// pointers from 1, so the first shared value is written with id 0x80000001 and every repeat of it
// with id 1.
constexpr std::uint32_t first_occurrence = 0x80000000u;
}

void save_variable_fields(cereal::BinaryOutputArchive& ar, variable_t const& variable) {
  serialization::save_string(ar, variable.name);
  serialization::save_bool(ar, variable.collectable);
  std::uint32_t const id = ar.registerSharedPointer(variable.value);
  serialization::save_uint32(ar, id);
  // A null value gets id 0, which lacks the bit, so the dereference is reached only for a real
  // pointer.
  if (id & first_occurrence) ar(*variable.value);
}

void load_variable_fields(cereal::BinaryInputArchive& ar, variable_t& variable) {
  namespace detail = serialization::detail;
  detail::pointer_tracking& tracking = detail::tracking_of(ar);
  // Reading goes into a local so that a throw at any step leaves `variable` untouched. Its default
  // constructor also makes the new double that a first occurrence is read into.
  variable_t loaded;
  serialization::load_string(ar, loaded.name);
  loaded.collectable = serialization::load_bool(ar);
  std::uint32_t const id = serialization::load_uint32(ar);
  if (id == 0) {
    loaded.value.reset();
  } else if (id & first_occurrence) {
    ar(*loaded.value);
    detail::pointer_tracking::entry cell;
    cell.object = loaded.value;
    cell.class_name = "double";
    cell.thrower = &serialization::throw_pointer<double>;
    cell.complete = true;
    tracking.add(id, std::move(cell));
  } else {
    // The id space is shared with handler pointer records: only an object that
    // a variable record made as a value may be shared as one.
    detail::pointer_tracking::entry const& earlier = tracking.find(id);
    void* as_double = nullptr;
    if (!detail::catch_as<double>(earlier.thrower, earlier.object.get(), as_double))
      throw cereal::Exception("pointer id " + std::to_string(id) + " of a variable value refers to an object of class " +
                              earlier.class_name + ", not to a value");
    // The aliasing constructor shares ownership with the tracked object while pointing at its
    // double, so all variables read with this id change together.
    loaded.value = std::shared_ptr<double>(earlier.object, static_cast<double*>(as_double));
  }
  variable = std::move(loaded);
}

} // namespace kestro::core
