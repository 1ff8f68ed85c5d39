// The non-template half of handler pointer records.
#include "core/serialization/handler_pointer.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <cereal/archives/binary.hpp>

#include "core/serialization/checked_io.hpp"
#include "core/serialization/class_version.hpp"
#include "core/serialization/handler_registry.hpp"
#include "core/serialization/input_archive.hpp"

namespace kestro::core::serialization::detail {
namespace {
// Example: the third new object is written as 0x80000003, and later references to it as plain 3.
constexpr std::uint32_t first_occurrence = 0x80000000u;

/// An object whose fields are being written, and the archive they go to.
struct open_record {
  cereal::BinaryOutputArchive const* archive;
  void const* object;
};

/// Object records being written on this thread, outermost first; at most
/// binary_input_archive::max_record_depth of them.
thread_local std::vector<open_record> open_records;
} // namespace

// Both the depth check and the push can throw. The destructor then doesn't run, so nothing is
// popped that was not pushed.
save_nesting::save_nesting(cereal::BinaryOutputArchive const& ar, void const* most_derived) {
  if (open_records.size() >= binary_input_archive::max_record_depth)
    throw std::runtime_error("serializing failed: records are nested deeper than " +
                             std::to_string(binary_input_archive::max_record_depth) + " levels");
  open_records.push_back({&ar, most_derived});
}

save_nesting::~save_nesting() { open_records.pop_back(); }

// Objects are told apart by their most-derived address, so one object held through two different
// interfaces still gets a single id.
bool save_pointer_id(cereal::BinaryOutputArchive& ar, std::shared_ptr<void const> most_derived) {
  void const* const object = most_derived.get();
  std::uint32_t const id = ar.registerSharedPointer(most_derived);
  if (id != 0 && (id & first_occurrence) == 0) {
    // A plain number is fine for a sibling whose record has ended, since its entry is already
    // popped; only a match still on the stack is a cycle. The archive is compared too, because a
    // record of another archive may be open on this thread.
    for (open_record const& open : open_records)
      if (open.archive == &ar && open.object == object)
        throw std::runtime_error("serializing failed: an object refers to itself, directly or through the objects "
                                 "it holds (pointer id " + std::to_string(id) +
                                 "); such a cycle of ownership cannot be loaded");
  }
  save_uint32(ar, id);
  return (id & first_occurrence) != 0;
}

std::uint32_t save_handler_header(cereal::BinaryOutputArchive& ar, std::type_info const& type) {
  std::string const* name = find_registered_name(type);
  if (!name) throw std::runtime_error("serializing failed: type has not been found for " + platform_type_name(type));
  save_string(ar, *name);
  return save_class_version(ar, type.hash_code());
}

handler_load::handler_load(cereal::BinaryInputArchive& ar, std::type_info const& interface,
                           interface_catcher catcher_)
    : archive(ar), tracking(tracking_of(ar)), catcher(catcher_) {
  id = load_uint32(ar);
  if (id == 0) {
    record_kind = kind::null;
  } else if ((id & first_occurrence) == 0) {
    record_kind = kind::earlier;
    earlier = &tracking.find(id);
    // The catch also adjusts the address to the interface's base subobject, which a cast from
    // void* could not do.
    if (!catcher(earlier->thrower, earlier->object.get(), earlier_as_interface))
      throw cereal::Exception("pointer id " + std::to_string(id) + " refers to an object of class " +
                              earlier->class_name + ", which does not implement " + platform_type_name(interface));
  } else {
    // Only records that carry fields nest; the level is held until destruction.
    tracking.enter();
    record_kind = kind::first;
    // A constructor that throws gets no destructor call, so the level taken by enter() has to be
    // given back here.
    try {
      std::string name;
      load_string(ar, name);
      registered_class const found = find_registered_class(name);
      void* unused = nullptr;
      // Only the thrown pointer's type matters, so null is enough to check the class before the
      // factory runs.
      if (!catcher(found.thrower, nullptr, unused))
        throw cereal::Exception("handler class '" + name + "' does not implement " + platform_type_name(interface));
      class_hash = found.hash;
      // Taken from the registry entry, as the local string dies with this block while class_name
      // is a bare pointer.
      class_name = found.name;
      factory = found.factory;
      thrower = found.thrower;
    } catch (...) {
      tracking.leave();
      throw;
    }
  }
}

handler_load::~handler_load() {
  if (record_kind == kind::first) tracking.leave();
}

void* handler_load::make() {
  made = (*factory)();
  void* as_interface = nullptr;
  catcher(thrower, made, as_interface); // checked against the class before anything was made
  return as_interface;
}

// Must follow make(). The entry is added before the fields are read, so records nested in them can
// already meet this id.
std::uint32_t handler_load::track(std::shared_ptr<void> const& owner) {
  pointer_tracking::entry e;
  // Shares ownership with `owner` but points at the address the factory gave, which is what the
  // thrower expects; the interface pointer may differ from it.
  e.object = std::shared_ptr<void>(owner, made);
  e.class_name = class_name;
  e.thrower = thrower;
  // Kept until complete(), after nested records have added their own entries, so the address add()
  // answers must stay valid through that.
  tracked = &tracking.add(id, std::move(e));
  return load_class_version(archive, class_hash);
}

// Not reached when reading the fields throws, which leaves the entry marked incomplete.
void handler_load::complete() noexcept {
  if (tracked) tracked->complete = true;
}

} // namespace kestro::core::serialization::detail
