// From wrapper objects to entity interfaces and back (see session_dispatch.hpp).
#include "project_session_dispatch/session_dispatch.hpp"

#include <typeinfo>
#include <vector>

#include "core/python/exceptions.hpp"
#include "core/python/ref.hpp"
#include "core/python/text.hpp"
#include "core/workspace/project.hpp"
#include "project_session_dispatch/session_kinds.hpp"

namespace kestro::session_dispatch {

using kestro::python::ref;

// Rows are tried in entity_kinds order and the first true ends the walk, so found is set at most
// once. handle_of may only be used after is_instance has confirmed the row's type. The result is
// borrowed from object and must not outlive the handle it owns.
entity_interface* _entity_iface_of(PyObject* object) noexcept {
  entity_interface* found = nullptr;
  for_each_row(entity_kinds{}, [&](auto row) {
    using Row = decltype(row);
    if (!is_instance(object, Row::type)) return false;
    found = Row::interface_of(kestro::python::handle_of<typename Row::handle>(object));
    return true;
  });
  return found;
}

std::unique_ptr<pending_wrap> pending_entity_copy(entity_interface* entity) {
  std::unique_ptr<pending_wrap> pending;
  if (!entity) return pending;
  // When no kind matches, the lambda never runs and pending stays null, which
  // _session_entity_child_wrappers uses to skip that child.
  for_entity_kind(entity, [&](auto row, auto& handle) { pending = pending_copy<decltype(row)>(handle); });
  return pending;
}

PyObject* _session_entity_wrap_iface(entity_interface* entity) {
  if (!entity) Py_RETURN_NONE;
  // The copy goes straight to the kind's wrapping entry: no pending record.
  PyObject* wrapper = nullptr;
  bool const matched = for_entity_kind(entity, [&](auto row, auto& handle) {
    using Row = decltype(row);
    using Handle = typename Row::handle;
    Handle* copy = nullptr;
    // The try covers the copy alone. The wrapping entry below can run Python code, and a catch-all
    // around it would stop a forced unwind that has to pass through.
    try {
      copy = new Handle(handle);
    } catch (...) {
      kestro::python::translate_current_exception();
      return;
    }
    wrapper = kestro::python::wrapping_entry<Handle>(imported(Row::type).table, Row::entry)(copy);
  });
  // A failed copy still counts as matched, so the null wrapper reaches the caller with its
  // exception set; None is kept for an entity of no kind.
  if (!matched) Py_RETURN_NONE;
  return wrapper;
}

PyObject* _session_entity_child_wrappers(PyObject* object) {
  entity_interface* const entity = _entity_iface_of(object);
  if (!entity) return PyList_New(0);
  // Copies of every child handle first: the wraps below may run Python code
  // (an allocation can collect garbage), which must find nothing borrowed.
  std::vector<std::unique_ptr<pending_wrap>> children;
  try {
    for (entity_interface* child : core::session_entity_direct_children(*entity)) {
      if (auto pending = pending_entity_copy(child)) children.push_back(std::move(pending));
    }
  } catch (...) {
    kestro::python::translate_current_exception();
    return nullptr;
  }
  ref list(PyList_New(0));
  if (!list) return nullptr;
  // On an early return, list drops the wrappers appended so far and the vector frees the copies
  // not yet wrapped.
  for (auto& child : children) {
    ref wrapper(child->wrap());
    if (!wrapper || PyList_Append(list.get(), wrapper.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* _session_entity_handler_info(PyObject* object, PyObject* decode) {
  std::size_t hash = 0;
  char const* name = "";
  bool const matched = for_each_row(entity_kinds{}, [&](auto row) {
    using Row = decltype(row);
    if (!is_instance(object, Row::type)) return false;
    auto const* handle = kestro::python::handle_of<typename Row::handle>(object);
    // An empty handle keeps hash 0 and the empty name but still matches, so its name goes through
    // decode; an object of no kind gets its tuple without calling decode.
    if (handle->impl) {
      std::type_info const& type = typeid(*handle->impl);
      hash = type.hash_code();
      name = type.name();
    }
    return true;
  });
  if (!matched) return Py_BuildValue("(is)", 0, "");
  ref hash_int(PyLong_FromSize_t(hash));
  if (!hash_int) return nullptr;
  ref text(kestro::python::decode_bytes(decode, name));
  if (!text) return nullptr;
  return PyTuple_Pack(2, hash_int.get(), text.get());
}

} // namespace kestro::session_dispatch
