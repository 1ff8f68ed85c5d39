// Handler pointer records: how an implementation behind a handle goes into a
// binary archive and comes back.
//
//   save_handler_pointer(out, impl);   // std::shared_ptr<I>; I has virtual save/load
//   load_handler_pointer(in, impl);    // in must be a binary_input_archive
//
// Record: a uint32 pointer id; 0 for null (nothing follows). The first time an
// object occurs in an archive the id is its number (1, 2, 3 ... in order of
// first occurrence) with bit 31 set, followed by the registered name of its
// dynamic class, that class's version (the first time the class occurs) and
// the fields its virtual save writes. Later occurrences write the number alone
// and load as the object read first, so shared implementations stay shared.
//
// Loading refuses, with cereal::Exception and before the object is used: a
// registered class that does not implement the interface being loaded; a
// back-reference to an object created as a class that does not implement it; a
// back-reference to an object whose own record is still being read (it would
// make an ownership cycle that never frees); records nested deeper than
// binary_input_archive::max_record_depth. Saving refuses the last two as well,
// with std::runtime_error, so an object that refers to itself, directly or
// through its children, cannot be saved. An unregistered name fails with
// std::bad_function_call; saving an object of an unregistered class with
// std::runtime_error "serializing failed: type has not been found for <type>".
//
// An object's fields hold the records of its children, so saving and loading
// recurse once per level of nesting, and each level's load throws and catches
// for its class check. Each level's fields are written and read through
// with_stack_room: a record at the nesting limit is saved and loaded also on a
// small thread stack, which holds far fewer levels of these frames.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <typeinfo>
#include <utility>

#include "core/entities/stack_room.hpp"
#include "core/serialization/pointer_tracking.hpp"

namespace cereal {
class BinaryOutputArchive;
class BinaryInputArchive;
} // namespace cereal

namespace kestro::core::serialization::detail {

/// Calls `thrower` with `object` and catches the pointer as I*: answers true and
/// sets `converted` exactly when the thrower's class implements I.
template <class I>
bool catch_as(pointer_thrower thrower, void* object, void*& converted) noexcept {
  try {
    thrower(object);
  } catch (I* as_interface) {
    converted = static_cast<void*>(as_interface);
    return true;
  } catch (...) {
  }
  return false;
}

using interface_catcher = bool (*)(pointer_thrower, void*, void*&) noexcept;

/// Writes the pointer id of the object `most_derived` points to (kept alive by
/// the archive); answers true when the object's fields must follow. A
/// back-reference to an object whose fields `ar` is writing on this thread (the
/// object itself or one that contains it) throws std::runtime_error before
/// anything is written: loading refuses such a cycle.
bool save_pointer_id(cereal::BinaryOutputArchive& ar, std::shared_ptr<void const> most_derived);

/// Writes the registered name of `type` and, when due, its class version;
/// answers the version. An unregistered class throws std::runtime_error.
std::uint32_t save_handler_header(cereal::BinaryOutputArchive& ar, std::type_info const& type);

/// One level of record nesting while the fields of the object at
/// `most_derived` are written to `ar`. Saving refuses what loading would
/// refuse: records nested deeper than binary_input_archive::max_record_depth
/// throw std::runtime_error, and so does a back-reference to an object whose
/// fields are being written (see save_pointer_id), so no archive is written
/// that cannot be read back.
class save_nesting {
public:
  save_nesting(cereal::BinaryOutputArchive const& ar, void const* most_derived);
  ~save_nesting();
  save_nesting(save_nesting const&) = delete;
  save_nesting& operator=(save_nesting const&) = delete;
};

/// One handler pointer record being read; holds a nesting level while it lives.
class handler_load {
public:
  enum class kind { null, earlier, first };

  /// Reads the id and, for a first occurrence, the registered name, and checks
  /// the class against the interface.
  handler_load(cereal::BinaryInputArchive& ar, std::type_info const& interface, interface_catcher catcher);
  ~handler_load();
  handler_load(handler_load const&) = delete;
  handler_load& operator=(handler_load const&) = delete;

  kind what() const noexcept { return record_kind; }

  /// kind::earlier: the owner of the object read before, and the object as a
  /// pointer to the interface.
  std::shared_ptr<void> const& earlier_owner() const noexcept { return earlier->object; }
  void* earlier_interface() const noexcept { return earlier_as_interface; }

  /// kind::first: a new default-constructed object of the registered class, as
  /// a pointer to the interface; the caller owns it.
  void* make();
  /// kind::first: registers the object under the record's id (`owner` owns the
  /// pointer make answered), then reads the class version when due and answers it.
  std::uint32_t track(std::shared_ptr<void> const& owner);
  /// kind::first: the object's fields have been read.
  void complete() noexcept;

private:
  cereal::BinaryInputArchive& archive;
  pointer_tracking& tracking;
  interface_catcher catcher;
  kind record_kind = kind::null;
  std::uint32_t id = 0;
  pointer_tracking::entry const* earlier = nullptr;
  void* earlier_as_interface = nullptr;
  std::uint64_t class_hash = 0;
  char const* class_name = "";
  std::function<void*()> const* factory = nullptr;
  pointer_thrower thrower = nullptr;
  void* made = nullptr;
  pointer_tracking::entry* tracked = nullptr;
};

} // namespace kestro::core::serialization::detail

namespace kestro::core::serialization {

/// Writes the handler pointer record of `object`.
template <class I>
void save_handler_pointer(cereal::BinaryOutputArchive& ar, std::shared_ptr<I> const& object) {
  void const* most_derived = object ? dynamic_cast<void const*>(object.get()) : nullptr;
  if (!detail::save_pointer_id(ar, std::shared_ptr<void const>(object, most_derived))) return;
  std::uint32_t const version = detail::save_handler_header(ar, typeid(*object));
  detail::save_nesting const level(ar, most_derived);
  entities::with_stack_room([&] { object->save(ar, version); });
}

/// Reads a handler pointer record into `target`, replacing what it held, and
/// answers true when the record made a new object (its first occurrence in the
/// archive). On a failure `target` is unchanged.
template <class I>
bool load_handler_pointer(cereal::BinaryInputArchive& ar, std::shared_ptr<I>& target) {
  detail::handler_load record(ar, typeid(I), &detail::catch_as<I>);
  switch (record.what()) {
  case detail::handler_load::kind::null:
    target.reset();
    return false;
  case detail::handler_load::kind::earlier:
    target = std::shared_ptr<I>(record.earlier_owner(), static_cast<I*>(record.earlier_interface()));
    return false;
  case detail::handler_load::kind::first:
    break;
  }
  std::shared_ptr<I> object(static_cast<I*>(record.make()));
  std::uint32_t const version = record.track(object);
  entities::with_stack_room([&] { object->load(ar, version); });
  record.complete();
  target = std::move(object);
  return true;
}

} // namespace kestro::core::serialization

namespace cereal::memory_detail {

/// Holds a handle's pointer to its implementation (a reference to a
/// std::shared_ptr<I>, const for saving) for the save and load below.
template <class T>
struct HandlerPtrWrapper {
  T ptr;
};

template <class I>
HandlerPtrWrapper<std::shared_ptr<I> const&> make_handler_ptr_wrapper(std::shared_ptr<I> const& ptr) {
  return {ptr};
}
template <class I>
HandlerPtrWrapper<std::shared_ptr<I>&> make_handler_ptr_wrapper(std::shared_ptr<I>& ptr) {
  return {ptr};
}

} // namespace cereal::memory_detail

namespace cereal {

/// The handler pointer record of the wrapped implementation.
template <class I>
void save(BinaryOutputArchive& ar, memory_detail::HandlerPtrWrapper<std::shared_ptr<I> const&> const& wrapper) {
  kestro::core::serialization::save_handler_pointer(ar, wrapper.ptr);
}
template <class I>
void save(BinaryOutputArchive& ar, memory_detail::HandlerPtrWrapper<std::shared_ptr<I>&> const& wrapper) {
  kestro::core::serialization::save_handler_pointer(ar, std::as_const(wrapper.ptr));
}

/// Reads a handler pointer record into the wrapped implementation pointer.
template <class I>
void load(BinaryInputArchive& ar, memory_detail::HandlerPtrWrapper<std::shared_ptr<I>&>& wrapper) {
  kestro::core::serialization::load_handler_pointer(ar, wrapper.ptr);
}
template <class I>
void load(BinaryInputArchive& ar, memory_detail::HandlerPtrWrapper<std::shared_ptr<I>&>&& wrapper) {
  kestro::core::serialization::load_handler_pointer(ar, wrapper.ptr);
}

} // namespace cereal
