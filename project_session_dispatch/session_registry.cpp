// The insert and get dispatch of the project module's registry (see
// session_dispatch.hpp): value kinds into and out of the project's value maps,
// entity kinds through the project's entity slots.
#include <Python.h>

#include "core/entities/eventdispatcher.hpp"
#include "core/errors.hpp"
#include "core/python/exceptions.hpp"
#include "core/python/startup.hpp"
#include "core/workspace/project_registry.hpp"
#include "project_session_dispatch/session_dispatch.hpp"
#include "project_session_dispatch/session_kinds.hpp"

namespace kestro::session_dispatch {

using core::workspace::project_h;

namespace {

char const insert_entry[] = "kestro.project._session_entity_insert";
char const get_entry[] = "kestro.project._session_entity_get";

/// Translates the current C++ exception and adds the traceback entry `where`.
void fail(char const* where) {
  kestro::python::translate_current_exception();
  kestro::python::add_traceback(where, "project_session_dispatch", 1);
}

/// Stores a copy of the value that `object` (an instance of Row's wrapper
/// type) owns, then fires 100.
template <class Row>
void store_value(project_h& project, std::string const& key, PyObject* object) {
  if (project.session_contains(key)) kestro::kestro_throw("session key already in use: " + key);
  auto& map = project.session_values.*Row::map;
  map.emplace(key, *kestro::python::handle_of<typename Row::value>(object));
  project.dispatch(core::state_changed_event);
}

/// A pending wrap of the value under `key` in Row's map; null when absent.
template <class Row>
std::unique_ptr<pending_wrap> pending_value(project_h& project, std::string const& key) {
  auto& map = project.session_values.*Row::map;
  auto const found = map.find(key);
  if (found == map.end()) return nullptr;
  return pending_copy<Row>(found->second);
}

/// Answers a wrap of `pending`, or None when it is null.
PyObject* wrap_or_none(std::unique_ptr<pending_wrap> pending, char const* where) {
  if (!pending) Py_RETURN_NONE;
  PyObject* wrapper = pending->wrap();
  if (!wrapper) kestro::python::add_traceback(where, "project_session_dispatch", 1);
  return wrapper;
}

} // namespace

int _session_entity_insert(project_h& project, std::string const& key, PyObject* object) {
  try {
    bool const stored = for_each_row(value_kinds{}, [&](auto row) {
      using Row = decltype(row);
      if (!is_instance(object, Row::type)) return false;
      store_value<Row>(project, key, object);
      return true;
    }) || for_each_row(entity_kinds{}, [&](auto row) {
      using Row = decltype(row);
      if (!is_instance(object, Row::type)) return false;
      project.insert_entity(key, *Row::interface_of(kestro::python::handle_of<typename Row::handle>(object)));
      return true;
    });
    return stored ? 1 : 0;
  } catch (...) {
    fail(insert_entry);
    return -1;
  }
}

int insert_session_value(project_h& project, wrapper which, std::string const& key, PyObject* object) {
  try {
    for_each_row(value_kinds{}, [&](auto row) {
      using Row = decltype(row);
      if (Row::type != which) return false;
      store_value<Row>(project, key, object);
      return true;
    });
    return 0;
  } catch (...) {
    fail(insert_entry);
    return -1;
  }
}

PyObject* _session_entity_get(project_h& project, std::string const& key) {
  std::unique_ptr<pending_wrap> pending;
  try {
    for_each_row(value_kinds{}, [&](auto row) {
      pending = pending_value<decltype(row)>(project, key);
      return pending != nullptr;
    }) || for_each_row(entity_kinds{}, [&](auto row) {
      using Row = decltype(row);
      auto* handle = project.get_entity<typename Row::handle>(key);
      if (!handle) return false;
      pending = pending_copy<Row>(*handle);
      return true;
    });
  } catch (...) {
    fail(get_entry);
    return nullptr;
  }
  return wrap_or_none(std::move(pending), get_entry);
}

PyObject* get_session_value(project_h& project, wrapper which, std::string const& key) {
  std::unique_ptr<pending_wrap> pending;
  try {
    for_each_row(value_kinds{}, [&](auto row) {
      using Row = decltype(row);
      if (Row::type != which) return false;
      pending = pending_value<Row>(project, key);
      return true;
    });
  } catch (...) {
    fail(get_entry);
    return nullptr;
  }
  return wrap_or_none(std::move(pending), get_entry);
}

} // namespace kestro::session_dispatch
