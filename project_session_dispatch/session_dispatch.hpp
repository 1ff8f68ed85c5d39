// The crossing between the sibling modules' wrapper objects and the core's
// entity handles, shared by the project and iterators modules. Everything
// rests on one ordered table of 21 entity kinds and 4 value kinds
// (session_kinds.hpp); the first matching kind wins.
//
//   entity_interface* e = _entity_iface_of(obj);          // null: no entity kind
//   PyObject* w = _session_entity_wrap_iface(e);          // new wrapper sharing the implementation, or None
//   PyObject* kids = _session_entity_child_wrappers(obj); // list of new wrappers of the direct children
//
// A wrap hands a new heap copy of a handle (sharing its implementation) to the
// wrapping entry of the kind's imported function table, which owns it from
// then on, also when it fails. Every function runs with the interpreter lock
// held and needs import_wrapper_types to have succeeded. A function that can
// run Python code (a wrap, a decode, an event's observer) is not noexcept: a
// forced unwind of a thread ended at exit must pass it (core/python/exceptions.hpp).
#pragma once

#include <Python.h>

#include <string>

#include "core/entities/entity_interface.hpp"
#include "project_session_dispatch/wrapper_types.hpp"

namespace kestro::core::workspace {
class project_h;
} // namespace kestro::core::workspace

namespace kestro::session_dispatch {

using entity_interface = core::entity_interface_t<core::parameter_t, core::variable_t, core::setting_t>;

/// The entity interface of the handle `object` owns when `object` is an
/// instance of an entity kind's wrapper type (or of a subclass): the handle
/// itself for parameters, constraints and databases, the entity_t base of the
/// other (constrained) handles. Null for anything else. Sets no error.
entity_interface* _entity_iface_of(PyObject* object) noexcept;

/// A new wrapper of the first entity kind whose handle class is the dynamic
/// class of `entity`, over a heap copy of it; None for a null pointer or a
/// class of no kind. Null with an exception set when the copy or the wrapping
/// entry fails.
PyObject* _session_entity_wrap_iface(entity_interface* entity);

/// A new list of new wrappers of the direct children of `object`'s entity
/// (see core::session_entity_direct_children), in visit order, leaving out
/// children of no kind; an empty list for an object of no kind. The children
/// are copied before any Python object is made, so Python code run by a wrap
/// cannot free a handle still to be wrapped. Null with an exception set on
/// failure; no partial list is answered.
PyObject* _session_entity_child_wrappers(PyObject* object);

/// The tuple (hash, name) of the dynamic class of the implementation behind
/// `object`'s handle: std::type_info::hash_code() as an int and the mangled
/// name() turned into str by `decode`. (0, "") for an empty handle and for an
/// object of no kind. Null with an exception set on failure.
PyObject* _session_entity_handler_info(PyObject* object, PyObject* decode);

// --- the registry dispatch of the project module --------------------------

/// Stores a copy of `object` under `key` by the first kind whose wrapper type
/// it is an instance of: a value goes to its map (the key must be free in
/// every map: kestro_exc "session key already in use: <key>" otherwise) and
/// fires event 100; an entity goes through project_h::insert_entity. Answers
/// 1 when stored, 0 when no kind matches (nothing happened), -1 with an
/// exception set (with the traceback entry
/// "kestro.project._session_entity_insert"); an exception raised by an
/// observer of event 100 comes after the object was stored.
int _session_entity_insert(core::workspace::project_h& project, std::string const& key, PyObject* object);

/// Stores a copy of the value `object` (an instance of the value kind
/// `which`: variable, double_array, mask_array or cplx_array) in that kind's
/// map, as _session_entity_insert does. Answers 0 or -1 with an exception set.
int insert_session_value(core::workspace::project_h& project, wrapper which, std::string const& key,
                         PyObject* object);

/// A new wrapper over a copy of what `key` holds, by the first kind that has
/// it (the value maps, then each entity kind by its exact class); None when
/// none has. Null with an exception set (with the traceback entry
/// "kestro.project._session_entity_get").
PyObject* _session_entity_get(core::workspace::project_h& project, std::string const& key);

/// A new wrapper over a copy of the value under `key` in the map of the value
/// kind `which`; None when that map has no such key. Null with an exception set.
PyObject* get_session_value(core::workspace::project_h& project, wrapper which, std::string const& key);

} // namespace kestro::session_dispatch
