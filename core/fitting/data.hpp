// Measured data sets and ordered stacks of them, as the fitting code sees
// them: the data interface (implemented by the package outside the core), the
// data stack interface (implemented by datastack_h, stacks.hpp) and their
// handles.
//
//   datastack_t stack(std::make_unique<data::datastack_h<datastack_t>>());
//   stack.impl->add(data_t(std::make_unique<my_data_h>(...)));   // fires 100
//   stack.impl->data_length();                                   // sum over the members
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/array.hpp"
#include "core/entities/constrained_entityt.hpp"
#include "core/serialization/handle_records.hpp"

namespace kestro::core {

class data_t;
class datastack_t;

namespace data {

/// A measured data set. Its implementations are made outside the core; these
/// are the operations the core calls, in slot order after the constrained
/// entity's.
class abc_data_i : public entities::constrained_entity_i {
public:
  abc_data_i* do_clone() const override = 0;
  /// The number of measured values.
  virtual std::uint64_t data_length() const = 0;
  /// The coordinates of the values; as many as values.
  virtual array_t<double> coordinates() const = 0;
  /// The measured values.
  virtual array_t<double> values() const = 0;
  /// Resets the set's working arrays (what that means is the implementation's).
  virtual void reset_arrays() = 0;
  /// The set's own count of its variables (data_t::num_of_variables answers it).
  virtual std::size_t num_of_data_variables() const = 0;
};

/// An ordered list of data sets; implemented by datastack_h. Own operations in
/// this slot order after the constrained entity's.
class abc_datastack_i : public entities::constrained_entity_i {
public:
  abc_datastack_i* do_clone() const override = 0;
  virtual void add(data_t&& member) = 0;
  virtual void set(unsigned long index, data_t&& member) = 0;
  virtual std::uint64_t size() const = 0;
  virtual void erase(unsigned long index) = 0;
  virtual void erase_all() = 0;
  virtual std::uint64_t data_length() const = 0;
  virtual data_t data(unsigned long index) const = 0;
  virtual void reset_arrays() = 0;
  virtual void iterate_data(std::function<void(data_t const&)> visitor) const = 0;
};

} // namespace data

/// Handle of a data set.
class data_t : public constrained_entity_t<data::abc_data_i> {
public:
  data_t() = default;
  explicit data_t(std::unique_ptr<data::abc_data_i>&& implementation);
  data_t(data_t const&) = default;
  data_t(data_t&&) noexcept = default;
  data_t& operator=(data_t const&) = default;
  data_t& operator=(data_t&&) noexcept = default;
  ~data_t() override;

  /// The implementation's num_of_data_variables; 0 for an empty handle.
  std::size_t num_of_variables() const override;
  /// A new heap handle over the implementation's do_clone (empty for an empty
  /// handle); the caller owns it.
  data_t* clone() const override;
};

/// Handle of a data stack. Building it over an implementation of datastack_h
/// leaves the stack subscribed once to each distinct member.
class datastack_t : public constrained_entity_t<data::abc_datastack_i> {
public:
  datastack_t() = default;
  explicit datastack_t(std::unique_ptr<data::abc_datastack_i>&& implementation);
  datastack_t(datastack_t const&) = default;
  datastack_t(datastack_t&&) noexcept = default;
  datastack_t& operator=(datastack_t const&) = default;
  datastack_t& operator=(datastack_t&&) noexcept = default;
  ~datastack_t() override;

  /// The generic wiring of a handle (one subscription per member position),
  /// then one subscription per distinct member, as a new stack has them; so
  /// any reader of a handle record leaves a loaded stack relaying each member
  /// while a position holds it.
  void bind_to_children(bool with_value);

  datastack_t* clone() const override;
};

namespace serialization {
/// Handle record, then the wiring of a new implementation and the archive's
/// Python object (as for every entity handle).
template <>
void load_handle<data_t>(cereal::BinaryInputArchive& ar, data_t& handle);
/// As above; a data stack is then subscribed once to each distinct member.
template <>
void load_handle<datastack_t>(cereal::BinaryInputArchive& ar, datastack_t& handle);
} // namespace serialization

} // namespace kestro::core
