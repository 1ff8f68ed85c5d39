// Setting handle, plain and range-checked setting implementations, their
// records, and the factory.
#include "core/entities/setting.hpp"

#include <cstdint>
#include <utility>

#include <cereal/archives/binary.hpp>

#include "core/entities/deferred_release.hpp"
#include "core/serialization/checked_io.hpp"
#include "core/serialization/class_version.hpp"
#include "core/serialization/handle_records.hpp"

namespace kestro::core {

namespace {
// Passed with each empty-handle error, both from the functions here and from the get template in
// the header, so they name the same source.
char const setting_header[] = "core/entities/setting";
}

// The base keeps its own share of the implementation, so further handles built from the same
// pointer see one value and one set of subscribers.
setting_t::setting_t(std::shared_ptr<entities::abc_setting_i<setting_t>> const& implementation)
    : base_type(implementation) {}

setting_t::setting_t(std::string const& value)
    : base_type(std::make_shared<entities::setting_h<setting_t, std::string>>(std::string(), value,
                                                                              std::string(), false)) {}

setting_t::~setting_t() = default;

// Guards each use of impl in this class. The caller passes its own name and line, so the error
// points at the operation that met the empty handle and not at this helper.
void setting_t::require_implementation(char const* operation, int line) const {
  if (!impl) [[unlikely]]
    detail::throw_empty_implementation(setting_header, operation, line);
}

setting_t* setting_t::clone() const {
  return new setting_t(clone_implementation());
}

void setting_t::set_string(std::string const& value, bool silent) {
  require_implementation("set_string", __LINE__);
  // Index 3 selects the std::string alternative explicitly. On an int setting the call compiles
  // but throws std::bad_variant_access inside set, before the value changes or an event fires.
  impl->set(setting_value_t(std::in_place_index<3>, value), silent);
}

namespace entities {

namespace ser = kestro::core::serialization;

template class abc_setting_i<setting_t>;

// ---- setting_h

template <class S, class T>
setting_h<S, T>::setting_h() = default;

// The parameters share names with members: in the initializers, value(std::move(value)) moves the
// parameter into the member.
template <class S, class T>
setting_h<S, T>::setting_h(std::string label, T value, std::string units, bool readonly)
    : label_text(std::move(label)), value(std::move(value)), units_text(std::move(units)), readonly(readonly) {}

// The follow connection ends before the followed handle is released. That
// release is deferred: settings loaded from a record may follow one another
// in a chain of any length, which would otherwise be released one nested
// destructor per link.
template <class S, class T>
setting_h<S, T>::~setting_h() {
  follow_connection.disconnect();
  release_deferred(std::move(followed_setting.impl));
}

// Copies the four plain fields only. The follow handle and its connection stay behind, so later
// changes of the followed setting do not reach the copy.
template <class S, class T>
setting_h<S, T>* setting_h<S, T>::do_clone() const {
  return new setting_h(label_text, value, units_text, readonly);
}

// Every refusal comes before the assignment, so a failed set leaves the old value and fires
// nothing. is_readonly and check_value are virtual, which is how the ranged setting adds its
// limits without overriding set.
template <class S, class T>
void setting_h<S, T>::set(setting_value_t const& new_value, bool silent) {
  if (this->is_readonly()) kestro_throw("Attempt to set value of a readonly setting.");
  std::string message;
  bool const accepted = this->check_value(new_value, message);
  kestro_assert(accepted, message);
  // std::get is the type check for settings whose check_value accepts everything: a double offered
  // to an int setting throws here, with the old value still in place.
  value = std::get<T>(new_value);
  if (!silent) this->dispatch(value_changed_event);
}

// The alternative follows from T: int gives index 1, std::string gives index 3. Readers must ask
// for exactly that type.
template <class S, class T>
setting_value_t setting_h<S, T>::get() const {
  return setting_value_t(value);
}

template <class S, class T>
bool setting_h<S, T>::is_readonly() const {
  return readonly;
}

template <class S, class T>
std::string setting_h<S, T>::units() const {
  return units_text;
}

template <class S, class T>
std::string setting_h<S, T>::label() const {
  return label_text;
}

// The pair holds bool alternatives, so a caller can tell "no range" by index 0, whereas a real
// range has index 1. Reading it with std::get<int> throws.
template <class S, class T>
std::pair<setting_value_t, setting_value_t> setting_h<S, T>::get_boundaries() const {
  return {setting_value_t(false), setting_value_t(false)};
}

template <class S, class T>
std::vector<setting_value_t> setting_h<S, T>::get_options() const {
  return {};
}

template <class S, class T>
bool setting_h<S, T>::check_value(setting_value_t const&, std::string& message) const {
  message.clear();
  return true;
}

// The order and widths of these writes are the record format, and load_record must mirror them
// step by step.
template <class S, class T>
void setting_h<S, T>::save_record(cereal::BinaryOutputArchive& ar, setting_h const& setting) {
  ser::save_string(ar, setting.label_text);
  if constexpr (std::is_same_v<T, int>) {
    // The cast fixes the stored width at four bytes, whatever the size of int.
    ar(static_cast<std::int32_t>(setting.value));
  } else {
    ser::save_string(ar, setting.value);
  }
  ser::save_string(ar, setting.units_text);
  ser::save_bool(ar, setting.readonly);
  ser::save_handle(ar, setting.followed_setting);
}

// Reads into a separate record and touches no setting, so a read that throws halfway leaves the
// target as it was.
template <class S, class T>
typename setting_h<S, T>::record_type setting_h<S, T>::load_record(cereal::BinaryInputArchive& ar) {
  record_type record;
  ser::load_string(ar, record.label);
  if constexpr (std::is_same_v<T, int>) {
    std::int32_t stored = 0;
    ar(stored);
    record.value = stored;
  } else {
    ser::load_string(ar, record.value);
  }
  ser::load_string(ar, record.units);
  record.readonly = ser::load_bool(ar);
  ser::load_handle(ar, record.followed);
  return record;
}

template <class S, class T>
void setting_h<S, T>::commit(record_type&& record) {
  // Ends the earlier follow first, so that the old followed setting can no longer write into this
  // object once its fields are replaced.
  follow_connection.disconnect();
  label_text = std::move(record.label);
  // Assigned directly and not through set: a read-only setting can thus be loaded, and no event
  // fires.
  value = std::move(record.value);
  units_text = std::move(record.units);
  readonly = record.readonly;
  followed_setting = std::move(record.followed);
  if (!followed_setting.impl) return;
  // Both pointers are plain: the connection is this object's and ends with it,
  // and it only runs while the followed setting dispatches, so both are alive.
  // Owning either from inside the followed setting's own signal would make a
  // reference cycle that keeps both settings alive forever.
  abc_setting_i<S>* followed = followed_setting.impl.get();
  // Following copies nothing at this point; the loaded value stays until the followed setting
  // fires. The call to set is virtual, so a follower with range 0 to 10 that is offered 12 throws
  // and keeps its value.
  follow_connection = followed_setting.bind(state_changed_event, [this, followed] { this->set(followed->get(), false); });
}

template <class S, class T>
void setting_h<S, T>::save(cereal::BinaryOutputArchive& ar, unsigned int) const {
  save_record(ar, *this);
}

template <class S, class T>
void setting_h<S, T>::load(cereal::BinaryInputArchive& ar, unsigned int) {
  commit(load_record(ar));
}

// The header declares these instantiations extern, so the member definitions above are compiled
// here; another T needs a line in both places.
template class setting_h<setting_t, int>;
template class setting_h<setting_t, std::string>;

// ---- bound_setting_h

template <class S>
bound_setting_h<S, int>::bound_setting_h() = default;

template <class S>
bound_setting_h<S, int>::bound_setting_h(std::string label, int value, int min, int max, std::string units,
                                         bool readonly)
    : setting_h<S, int>(std::move(label), value, std::move(units), readonly), min_value(min), max_value(max) {
  // The label parameter has been moved from by now, so the message takes the label from the base's
  // field.
  check_range(this->label_text, value, min, max);
}

// Shared by the constructor and load. The limits are compared first, so value 5 with min 10 and
// max 3 reports the wrong boundaries. Both ends are allowed: with 3 to 1024, the values 3 and 1024
// pass and 2 is refused.
template <class S>
void bound_setting_h<S, int>::check_range(std::string const& label, int value, int min, int max) {
  if (min > max) kestro_throw("Setting " + label + ": Wrong boundaries min > max");
  if (value < min || value > max) kestro_throw("Setting " + label + ": Initial value is out of boundaries");
}

// Needed beside the base version, which would build a plain setting_h and lose the range. The
// constructor checks the range again for the copy.
template <class S>
bound_setting_h<S, int>* bound_setting_h<S, int>::do_clone() const {
  return new bound_setting_h(this->label_text, this->value, min_value, max_value, this->units_text,
                             this->readonly);
}

template <class S>
std::pair<setting_value_t, setting_value_t> bound_setting_h<S, int>::get_boundaries() const {
  return {setting_value_t(min_value), setting_value_t(max_value)};
}

template <class S>
bool bound_setting_h<S, int>::check_value(setting_value_t const& value, std::string& message) const {
  // Throws for a non-int alternative before the comparison, so set never reaches its own std::get
  // with a wrong type here.
  int const offered = std::get<int>(value);
  if (offered < min_value || offered > max_value) {
    message = "value " + std::to_string(offered) + " is out of boundaries";
    return false;
  }
  message.clear();
  return true;
}

template <class S>
void bound_setting_h<S, int>::save(cereal::BinaryOutputArchive& ar, unsigned int) const {
  // Precedes the base fields in the stream; load has to consume it at the same position or all
  // later reads shift.
  ser::save_class_version<setting_h<S, int>>(ar);
  setting_h<S, int>::save_record(ar, *this);
  ar(static_cast<std::int32_t>(min_value), static_cast<std::int32_t>(max_value));
}

template <class S>
void bound_setting_h<S, int>::load(cereal::BinaryInputArchive& ar, unsigned int) {
  ser::load_class_version<setting_h<S, int>>(ar);
  auto record = setting_h<S, int>::load_record(ar);
  std::int32_t min = 0;
  std::int32_t max = 0;
  ar(min, max);
  // The limits come last in the record, so the check waits until everything is read and still runs
  // before commit. A refused record therefore leaves the value, the follow and the range
  // untouched.
  check_range(record.label, record.value, min, max);
  this->commit(std::move(record));
  min_value = min;
  max_value = max;
}

template class bound_setting_h<setting_t, int>;

} // namespace entities
} // namespace kestro::core

namespace kestro {

core::setting_t setting(std::string const& label, std::string const& value, std::string const& units,
                        bool readonly) {
  return core::setting_t(
      std::make_shared<core::entities::setting_h<core::setting_t, std::string>>(label, value, units, readonly));
}

// The result has no limits, so set takes any int. A ranged setting is made by constructing
// bound_setting_h and wrapping it in a handle.
core::setting_t setting(std::string const& label, int value, std::string const& units, bool readonly) {
  return core::setting_t(
      std::make_shared<core::entities::setting_h<core::setting_t, int>>(label, value, units, readonly));
}

} // namespace kestro
