// Settings: labelled configuration values of entities that are not fit
// parameters (a body's colour, a mesh's slice count, every entity's "Name" and
// "Notes"). A setting is a handle (setting_t) over a shared implementation
// (abc_setting_i): the plain setting_h for int and std::string, and
// bound_setting_h, an int with an inclusive range.
//
//   setting_t name = kestro::setting("Name", "", "", false);
//   name.set_string("sample", false);          // fires 101 on the setting
//   name.get<std::string>();                   // "sample"
//   setting_t slices(std::make_shared<bound_setting_h<setting_t, int>>(
//       "Number of slices", 32, 3, 1024, "", false));
//
// Values cross the interface as setting_value_t and are stored in the
// implementation's own type; there is no conversion between alternatives, so
// the wrong alternative throws std::bad_variant_access.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/entities/eventdispatchert.hpp"
#include "core/number_text.hpp"

namespace cereal {
class BinaryOutputArchive;
class BinaryInputArchive;
} // namespace cereal

namespace kestro::core {

/// A setting's value: index 0 bool, 1 int, 2 double, 3 std::string.
using setting_value_t = std::variant<bool, int, double, std::string>;

class setting_t;

namespace entities {

/// Implementation interface of settings, over the setting handle type S
/// (instantiated only with setting_t). A setting is a plain event dispatcher:
/// no children, parameters or Python observer.
template <class S>
class abc_setting_i : public event_dispatcher_i {
public:
  abc_setting_i* do_clone() const override = 0;
  /// Stores `value` and, unless `silent`, fires event 101 on this object.
  /// Refuses a read-only setting (kestro_exc "Attempt to set value of a
  /// readonly setting."), a value check_value refuses (kestro_exc with its
  /// message) and another alternative than the setting's (std::bad_variant_access),
  /// each before anything changes.
  virtual void set(setting_value_t const& value, bool silent) = 0;
  virtual setting_value_t get() const = 0;
  virtual bool is_readonly() const = 0;
  virtual std::string units() const = 0;
  virtual std::string label() const = 0;
  /// (lower, upper) as int alternatives; (false, false) for a setting without range.
  virtual std::pair<setting_value_t, setting_value_t> get_boundaries() const = 0;
  /// Admissible values; empty for every implementation here.
  virtual std::vector<setting_value_t> get_options() const = 0;
  /// Writes this class's record (fields only; the caller frames it).
  virtual void save(cereal::BinaryOutputArchive& ar, unsigned int version) const = 0;
  /// Reads this class's record into this object.
  virtual void load(cereal::BinaryInputArchive& ar, unsigned int version) = 0;
  /// True when `value` is acceptable; `message` is emptied or receives the refusal.
  virtual bool check_value(setting_value_t const& value, std::string& message) const = 0;
};

/// Turns a value into text; for std::string the value itself.
template <class T>
std::string to_string(T const& value) {
  static_assert(std::is_arithmetic_v<T>, "to_string: arithmetic types and std::string only");
  if constexpr (std::is_floating_point_v<T>)
    return fixed_text(static_cast<double>(value));
  else
    return std::to_string(value);
}
template <>
inline std::string to_string<std::string>(std::string const& value) {
  return value;
}

} // namespace entities

/// The setting handle. Copies share the implementation, so a value set through
/// one copy is read through all. Every event operation is guarded as on any
/// event handle; `get` and `set_string` need an implementation too and throw
/// the empty-implementation error (header "core/entities/setting") without
/// one; `clone` of an empty handle answers an empty handle.
class setting_t : public event_dispatcher_t<entities::abc_setting_i<setting_t>, std::shared_ptr> {
public:
  using base_type = event_dispatcher_t<entities::abc_setting_i<setting_t>, std::shared_ptr>;

  /// An empty handle.
  setting_t() = default;
  /// A further share of `implementation`; null gives an empty handle.
  explicit setting_t(std::shared_ptr<entities::abc_setting_i<setting_t>> const& implementation);
  /// A new text setting: empty label and units, the given value, not
  /// read-only, following nothing.
  explicit setting_t(std::string const& value);
  setting_t(setting_t const&) = default;
  setting_t(setting_t&&) noexcept = default;
  setting_t& operator=(setting_t const&) = default;
  setting_t& operator=(setting_t&&) noexcept = default;
  ~setting_t() override;

  /// A new heap handle (the caller owns it) over a copy of the implementation:
  /// same label, value, units, read-only flag and range, no subscribers,
  /// following nothing.
  setting_t* clone() const override;

  /// The value as alternative T (int or std::string); another alternative
  /// throws std::bad_variant_access.
  template <class T>
  T get() const {
    require_implementation("get", __LINE__);
    return std::get<T>(impl->get());
  }

  /// Sets the std::string alternative with the given silence (see abc_setting_i::set).
  void set_string(std::string const& value, bool silent);

private:
  void require_implementation(char const* operation, int line) const;
};

namespace entities {

/// Plain setting over T = int or std::string: label, value, units and a
/// read-only flag. A loaded setting may follow another (its value copies the
/// followed one whenever that fires its state-changed event 100).
template <class S, class T>
class setting_h : public abc_setting_i<S> {
  static_assert(std::is_same_v<T, int> || std::is_same_v<T, std::string>, "setting_h holds int or std::string");

public:
  /// Empty label and units, a zero or empty value, not read-only (the state a
  /// loader fills).
  setting_h();
  setting_h(std::string label, T value, std::string units, bool readonly);
  ~setting_h() override;

  setting_h* do_clone() const override;
  void set(setting_value_t const& value, bool silent) override;
  setting_value_t get() const override;
  bool is_readonly() const override;
  std::string units() const override;
  std::string label() const override;
  std::pair<setting_value_t, setting_value_t> get_boundaries() const override;
  std::vector<setting_value_t> get_options() const override;
  /// Record: label (string), value (int32 or string), units (string), readonly
  /// (1 byte), followed setting (setting_t handle record).
  void save(cereal::BinaryOutputArchive& ar, unsigned int version) const override;
  /// Reads the record; when the followed setting has an implementation, this
  /// setting follows it from now on (replacing any earlier follow). Nothing is
  /// checked and nothing fires while loading; a failed read changes nothing.
  void load(cereal::BinaryInputArchive& ar, unsigned int version) override;
  /// Accepts every value (the type is checked by set).
  bool check_value(setting_value_t const& value, std::string& message) const override;

  std::string label_text;
  T value{};
  std::string units_text;
  bool readonly = false;
  /// The setting whose value this one copies; empty unless set by load.
  S followed_setting;
  /// The subscription to followed_setting's event 100; empty unless set by load.
  boost::signals2::scoped_connection follow_connection;

protected:
  /// The fields of a record, read before any of them is stored.
  struct record_type {
    std::string label;
    T value{};
    std::string units;
    bool readonly = false;
    S followed;
  };
  static void save_record(cereal::BinaryOutputArchive& ar, setting_h const& setting);
  static record_type load_record(cereal::BinaryInputArchive& ar);
  /// Stores a record read by load_record and starts following its setting.
  void commit(record_type&& record);
};

/// An int setting with an inclusive range [min_value, max_value].
template <class S, class T>
class bound_setting_h;

template <class S>
class bound_setting_h<S, int> : public setting_h<S, int> {
public:
  /// Range [0, 0], value 0 (the state a loader fills).
  bound_setting_h();
  /// Throws kestro_exc "Setting <label>: Wrong boundaries min > max" when
  /// min > max, else "Setting <label>: Initial value is out of boundaries"
  /// when the value lies outside [min, max].
  bound_setting_h(std::string label, int value, int min, int max, std::string units, bool readonly);

  bound_setting_h* do_clone() const override;
  std::pair<setting_value_t, setting_value_t> get_boundaries() const override;
  /// Refuses a value outside the range with "value <v> is out of boundaries";
  /// a non-int alternative throws std::bad_variant_access.
  bool check_value(setting_value_t const& value, std::string& message) const override;
  /// Record: class version of setting_h<S, int> (first occurrence only), the
  /// setting_h<S, int> record, min (int32), max (int32).
  void save(cereal::BinaryOutputArchive& ar, unsigned int version) const override;
  /// Reads the record and checks it as the constructor does, with the
  /// constructor's messages; a refused record changes nothing.
  void load(cereal::BinaryInputArchive& ar, unsigned int version) override;

  int min_value = 0;
  int max_value = 0;

private:
  static void check_range(std::string const& label, int value, int min, int max);
};

extern template class abc_setting_i<setting_t>;
extern template class setting_h<setting_t, int>;
extern template class setting_h<setting_t, std::string>;
extern template class bound_setting_h<setting_t, int>;

} // namespace entities
} // namespace kestro::core

namespace kestro {

/// A text setting with the given label, value, units and read-only flag,
/// following nothing. Checks nothing and fires nothing.
core::setting_t setting(std::string const& label, std::string const& value, std::string const& units,
                        bool readonly);
/// An int setting without range, otherwise as the text form.
core::setting_t setting(std::string const& label, int value, std::string const& units, bool readonly);

} // namespace kestro
