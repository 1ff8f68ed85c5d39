// Internal to the record loaders: the objects that one input archive's pointer
// records have made, by pointer id, with the class each was created as.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace cereal {
class BinaryInputArchive;
}

namespace kestro::core::serialization::detail {

/// Throws its argument (a pointer to the tracked object's class, as void*) as
/// a pointer of that class; see Handlers::pointer_throwers.
using pointer_thrower = void (*)(void*);

class pointer_tracking {
public:
  /// Draws the secret of this archive's id hash.
  pointer_tracking();

  struct entry {
    std::shared_ptr<void> object;        ///< owns the object; points to its most-derived address
    char const* class_name = "";          ///< the class the object was created as (for messages)
    pointer_thrower thrower = nullptr;
    bool complete = false;               ///< false while the object's own record is being read
  };

  /// The entry of a bare id (bit 31 clear, not 0). An id never defined throws
  /// cereal::Exception "Error while trying to deserialize a smart pointer.
  /// Could not find id <id>"; an object whose record is still being read (a
  /// reference to itself or an ancestor, which would make an ownership cycle)
  /// throws cereal::Exception.
  entry const& find(std::uint32_t id) const;

  /// Enters the object of a first occurrence (bit 31 set). A number 0 or a
  /// number already defined throws cereal::Exception.
  entry& add(std::uint32_t id, entry e);

  /// Nesting of records being read; enter() throws cereal::Exception past the
  /// archive's limit.
  void enter();
  void leave() noexcept { --depth; }

private:
  /// The ids come from the archive: a mixing hash keyed by a secret keeps an
  /// archive from choosing ids that share one bucket (with the identity hash of
  /// integers, each new id would then walk every earlier one). The secret is
  /// drawn once per archive and held by the map's hasher, so the code of every
  /// module that reads this archive (each has its own statics) hashes its ids
  /// alike.
  struct id_hash {
    std::uint64_t secret = 0;
    std::size_t operator()(std::uint32_t id) const noexcept;
  };
  std::unordered_map<std::uint32_t, entry, id_hash> entries;
  unsigned depth = 0;
};

/// The tracking of the system's input archive; any other archive throws
/// cereal::Exception (pointer records load only from binary_input_archive).
pointer_tracking& tracking_of(cereal::BinaryInputArchive& ar);

} // namespace kestro::core::serialization::detail
