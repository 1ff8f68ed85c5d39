// Variables: the independent variables of functors. A variable is a name, a
// value that every copy shares, and a flag saying whether variable collections
// gather it.
//
//   variable_t q;                 // name "", value 0.0 of its own, collectable
//   q.name = "q";
//   variable_t alias = q;         // shares the value
//   *alias.value = 2.5;           // *q.value is 2.5 too
//
// Two variables are the same variable when they share `value` (the same
// pointer); collections de-duplicate by it.
#pragma once

#include <memory>
#include <string>

namespace cereal {
class BinaryOutputArchive;
class BinaryInputArchive;
} // namespace cereal

namespace kestro::core {

class variable_t {
public:
  /// Empty name, a new value 0.0 of its own, collectable.
  variable_t() = default;

  std::string name;
  /// Shared by every copy; null for a variable without value (only a record
  /// can make one).
  std::shared_ptr<double> value = std::make_shared<double>(0.0);
  /// Only collectable variables are gathered by variable collections.
  bool collectable = true;
};

/// Writes the fields of a variable record, without the class version (the
/// caller writes that at the class's first occurrence): name (uint64 length
/// and bytes), collectable (1 byte), then the value as a pointer id (uint32
/// from the archive's shared-pointer tracking, 0 for no value) followed, at the
/// value's first occurrence in the archive, by the value (8-byte double).
void save_variable_fields(cereal::BinaryOutputArchive& ar, variable_t const& variable);

/// Reads what save_variable_fields wrote into `variable`, replacing all three
/// fields. A value id met before in the archive makes the variable share that
/// earlier value; an id that no earlier variable value introduced (unknown, or
/// naming another kind of object) throws cereal::Exception. Pointer ids share
/// the id space of the archive's handler pointer records, so `ar` must be the
/// system's binary_input_archive. On failure `variable` is unchanged.
void load_variable_fields(cereal::BinaryInputArchive& ar, variable_t& variable);

} // namespace kestro::core
