// The registry methods of project_obj: insert, get and remove entities and
// session values under str keys, list the keys and the variables. One key
// space spans the project's five maps; every insert and every removal that
// finds something fires the project's state-changed event (100).
#include <Python.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/entities/eventdispatcher.hpp"
#include "core/errors.hpp"
#include "core/python/exceptions.hpp"
#include "core/python/function.hpp"
#include "core/python/ref.hpp"
#include "core/python/text.hpp"
#include "core/python/wrapper.hpp"
#include "core/workspace/project_registry.hpp"
#include "project/module_internal.hpp"
#include "project_session_dispatch/session_dispatch.hpp"
#include "project_session_dispatch/wrapper_types.hpp"

namespace kestro::project_module {

using kestro::core::variable_t;
using kestro::core::workspace::project_h;
using kestro::python::error_already_set;
using kestro::python::ref;
using kestro::session_dispatch::wrapper;

namespace {

/// TypeError unless `key` is exactly a str or None. Answers false with the
/// error set.
bool check_key(PyObject* key) {
  // None passes here and is left to the later conversion. A subclass of str is refused, just like
  // an int.
  if (key == Py_None || PyUnicode_CheckExact(key)) return true;
  kestro::python::incorrect_type("key", "str", key);
  return false;
}

/// Runs `body` for a method whose first argument is the key: the key check,
/// the implementation check, the key's conversion, then body(project, key).
template <class Body>
PyObject* with_key(PyObject* self, PyObject* key_object, Body&& body) {
  // The order decides which error is seen: an int key on an object with an empty handle gives the
  // TypeError about the key, while a str key there gives the empty-implementation error. This
  // check reports through a set Python error, not an exception, so it can stay outside guarded.
  if (!check_key(key_object)) return nullptr;
  return kestro::python::guarded(
      [&]() -> PyObject* {
        project_h& project = implementation(self);
        std::string const key = kestro::python::encode_text(state, key_object);
        return body(project, key);
      },
      static_cast<PyObject*>(nullptr));
}

/// ValueError "session key already in use: <repr of key>" when the object's
/// own `contains` (a subclass's override decides) reports the key. Throws
/// error_already_set.
void refuse_used_key(PyObject* self, PyObject* key) {
  // Attribute lookup on the object is what lets an override take part. The "O" format would unpack
  // a tuple into several arguments, but check_key has already limited the key to str or None.
  ref answer(kestro::python::check(PyObject_CallMethod(self, "contains", "O", key)));
  // An override may return any object, so its truth value is what counts: 0 means the key is free
  // and the function returns normally, 1 goes on to the error, and a failing truth test throws
  // through check.
  if (!kestro::python::check(PyObject_IsTrue(answer.get()))) return;
  ref text(kestro::python::check(PyObject_Repr(key)));
  PyErr_Format(PyExc_ValueError, "session key already in use: %U", text.get());
  // The Python error is already set at this point; the throw only unwinds to guarded, which
  // returns null to the interpreter.
  throw error_already_set();
}

/// True or False.
PyObject* boolean(bool value) { return Py_NewRef(value ? Py_True : Py_False); }

/// A new list of str made by `decode` of each key. The list grows by appends:
/// `decode` is Python code, and a collection it starts may hand the list to
/// a tool walking the collector's objects, which must find no empty slot.
PyObject* decoded_list(std::vector<std::string> const& keys) {
  // Looked up once for the whole list, before the first key, so a failed lookup raises even when
  // there are no keys.
  ref decode(kestro::python::check(kestro::python::module_global(state, "decode")));
  ref list(kestro::python::check(PyList_New(0)));
  for (std::string const& key : keys) {
    // Because decode can run Python code that inserts or removes entries, the callers pass a
    // copied vector of keys; iterating over a project's map here could leave the loop with an
    // invalid iterator.
    ref text(kestro::python::check(kestro::python::decode_bytes(decode.get(), key)));
    kestro::python::check(PyList_Append(list.get(), text.get()));
  }
  return list.release();
}

/// Erases `key` from `map`; fires 100 and answers true when it was there.
/// The entry leaves the map before it is destroyed, after the event:
/// dropping an entity can run Python code, which then finds the map whole.
template <class Map>
bool erase_and_notify(project_h& project, Map& map, std::string const& key) {
  // extract unlinks the node without destroying its value, and taken keeps it alive until the
  // function returns. An observer called by the dispatch therefore already sees the key as absent.
  auto const taken = map.extract(key);
  // A missing key changes nothing, so no event is sent. This is also what lets remove_session_key
  // try several maps in turn without sending spurious events.
  if (taken.empty()) return false;
  project.dispatch(core::state_changed_event);
  return true;
}

// --- methods

PyObject* contains_body(PyObject* self, PyObject* const* args, PyObject*) {
  return with_key(self, args[0],
                  [](project_h& project, std::string const& key) { return boolean(project.session_contains(key)); });
}

PyObject* insert_entity_body(PyObject* self, PyObject* const* args, PyObject*) {
  PyObject* const key_object = args[0];
  PyObject* const object = args[1];
  if (!check_key(key_object)) return nullptr;
  return kestro::python::guarded(
      [&]() -> PyObject* {
        project_h& project = implementation(self);
        // Runs before anything is stored, so a refused key leaves the project unchanged. It comes
        // after implementation(), so an empty handle is reported without calling an override of
        // contains.
        refuse_used_key(self, key_object);
        std::string const key = kestro::python::encode_text(state, key_object);
        // The answer has three cases: negative means a Python error is already set and is passed
        // on, zero means the object's type is not one that can be stored, and positive means it
        // was stored.
        int const stored = kestro::session_dispatch::_session_entity_insert(project, key, object);
        if (stored < 0) return nullptr;
        if (stored == 0) {
          // The message carries the repr of the type, not of the object. If an int is answered
          // with zero, the text ends in <class 'int'>.
          ref type_text(kestro::python::check(PyObject_Repr(reinterpret_cast<PyObject*>(Py_TYPE(object)))));
          PyErr_Format(PyExc_TypeError, "unsupported entity type for project insert: %U", type_text.get());
          return nullptr;
        }
        Py_RETURN_NONE;
      },
      static_cast<PyObject*>(nullptr));
}

/// The typed inserts: key, then a value of the value kind W.
template <wrapper W>
PyObject* insert_value_body(PyObject* self, PyObject* const* args, PyObject*) {
  // Picks the parameter name for the error message, so that it matches the name in the method's
  // signature: var for insert_variable, arr for the three array inserts.
  static constexpr char const* argument = W == wrapper::variable ? "var" : "arr";
  PyObject* const key_object = args[0];
  PyObject* const value = args[1];
  if (!check_key(key_object)) return nullptr;
  // The value must match the kind W before the project is touched. With a wrong key and a wrong
  // value together, the key error wins, as it is checked first.
  if (!kestro::session_dispatch::is_instance(value, W))
    return kestro::python::incorrect_type(argument, kestro::session_dispatch::imported(W).type->tp_name, value);
  return kestro::python::guarded(
      [&]() -> PyObject* {
        project_h& project = implementation(self);
        refuse_used_key(self, key_object);
        std::string const key = kestro::python::encode_text(state, key_object);
        // The kind was settled above, so there is no unsupported-type case here as in
        // insert_entity; a negative answer means the Python error is already set.
        if (kestro::session_dispatch::insert_session_value(project, W, key, value) < 0) return nullptr;
        Py_RETURN_NONE;
      },
      static_cast<PyObject*>(nullptr));
}

// One body serves the four typed getters. W is a template parameter, so the lambda can use it
// without a capture.
template <wrapper W>
PyObject* get_value_body(PyObject* self, PyObject* const* args, PyObject*) {
  return with_key(self, args[0], [](project_h& project, std::string const& key) {
    return kestro::session_dispatch::get_session_value(project, W, key);
  });
}

PyObject* get_entity_body(PyObject* self, PyObject* const* args, PyObject*) {
  return with_key(self, args[0], [](project_h& project, std::string const& key) {
    return kestro::session_dispatch::_session_entity_get(project, key);
  });
}

PyObject* remove_entity_body(PyObject* self, PyObject* const* args, PyObject*) {
  return with_key(self, args[0], [](project_h& project, std::string const& key) {
    // Looks in the entity map alone. A key that holds a variable or an array gives False and stays
    // where it is; remove_session_key is the method that covers all five maps.
    return boolean(erase_and_notify(project, project.session_entities, key));
  });
}

PyObject* remove_variable_body(PyObject* self, PyObject* const* args, PyObject*) {
  return with_key(self, args[0], [](project_h& project, std::string const& key) {
    // Likewise limited to variables: a key stored as a double array gives False and keeps its
    // entry.
    return boolean(erase_and_notify(project, project.session_values.session_variables, key));
  });
}

PyObject* remove_session_key_body(PyObject* self, PyObject* const* args, PyObject*) {
  return with_key(self, args[0], [](project_h& project, std::string const& key) {
    auto& values = project.session_values;
    // The || chain stops at the first map that held the key, so one call removes at most one entry
    // and sends at most one event. For a key in mask_arrays, the entity, variable and double array
    // maps miss silently, the mask map erases and fires, and cplx_arrays is not tried. One entry
    // suffices because the inserts refuse a key that contains reports as used.
    bool const removed =
        erase_and_notify(project, project.session_entities, key) ||
        erase_and_notify(project, values.session_variables, key) ||
        erase_and_notify(project, values.double_arrays, key) || erase_and_notify(project, values.mask_arrays, key) ||
        erase_and_notify(project, values.cplx_arrays, key);
    return boolean(removed);
  });
}

PyObject* clear_body(PyObject* self, PyObject* const*, PyObject*) {
  return kestro::python::guarded(
      [&]() -> PyObject* {
        // Goes straight to the project and not through erase_and_notify, so the per-entry event of
        // the remove methods is not sent from here.
        implementation(self).clear();
        Py_RETURN_NONE;
      },
      static_cast<PyObject*>(nullptr));
}

PyObject* entity_keys_body(PyObject* self, PyObject* const*, PyObject*) {
  return kestro::python::guarded(
      [&]() -> PyObject* {
        project_h& project = implementation(self);
        std::vector<std::string> keys;
        keys.reserve(project.session_entities.size());
        // Copies the keys out before any of them is decoded, so Python code run by decoded_list
        // can change the map without disturbing this loop.
        for (auto const& entry : project.session_entities) keys.push_back(entry.first);
        return decoded_list(keys);
      },
      static_cast<PyObject*>(nullptr));
}

PyObject* session_keys_body(PyObject* self, PyObject* const*, PyObject*) {
  return kestro::python::guarded(
      [&]() -> PyObject* {
        project_h& project = implementation(self);
        auto const& values = project.session_values;
        std::vector<std::string> keys;
        // Reserves the total over all five maps, so the vector does not grow while it is filled.
        // With 2 entities, 3 variables and 1 double array, that is room for 6 keys.
        keys.reserve(project.session_entities.size() + values.session_variables.size() +
                     values.double_arrays.size() + values.mask_arrays.size() + values.cplx_arrays.size());
        // A generic lambda, because the maps hold different value types; it needs just the key of
        // each entry.
        auto const take = [&keys](auto const& map) {
          for (auto const& entry : map) keys.push_back(entry.first);
        };
        take(project.session_entities);
        take(values.session_variables);
        take(values.double_arrays);
        take(values.mask_arrays);
        take(values.cplx_arrays);
        // Sorts the stored strings before decoding, so the order follows their bytes and no Python
        // comparison runs. Upper case comes before lower case in ASCII, so Z precedes a, and a10
        // precedes a2. Duplicates would not be merged.
        std::sort(keys.begin(), keys.end());
        return decoded_list(keys);
      },
      static_cast<PyObject*>(nullptr));
}

/// The project's distinct collectable variables; an empty list for an empty
/// handle (the one method that works on one).
PyObject* variables_body(PyObject* self, PyObject* const*, PyObject*) {
  return kestro::python::guarded(
      [&]() -> PyObject* {
        // Uses handle_of and not implementation(), whose check would throw on an empty handle; the
        // call goes to project_t itself.
        return kestro::python::wrap_list(handle_of(self).variables(),
                                         kestro::session_dispatch::imported(wrapper::variable).table, 1);
      },
      static_cast<PyObject*>(nullptr));
}

// As with the arrays for the class's other methods, position decides the index: the key is
// args[0], and the object, variable or array is args[1].
char const* const key_names[] = {"key"};
char const* const entity_names[] = {"key", "obj"};
char const* const variable_names[] = {"key", "var"};
char const* const array_names[] = {"key", "arr"};

using kestro::python::function_signature;

/// One registry method with its return annotation (null for none).
struct method {
  function_signature signature;
  // The text of the return annotation. Null leaves the method without annotations, as for the
  // getters and inserts, whose entries below pass nullptr.
  char const* returns;
};

// The argument count in an entry must cover the indexes its body reads: the inserts read args[1]
// and so declare 2, while contains reads only args[0] and declares 1. A new value kind needs an
// insert and a get entry here, and its map added to both session_keys_body and
// remove_session_key_body.
method const methods[] = {
    {{"contains", "project_obj.contains", "Whether any of the project's maps holds key.", key_names, 1,
      &contains_body},
     "bool"},
    {{"insert_entity", "project_obj.insert_entity",
      "Stores obj under key: a variable or an array in its value map, an entity as a handle\n"
      "sharing its implementation. A key in use raises ValueError.",
      entity_names, 2, &insert_entity_body},
     nullptr},
    {{"insert_variable", "project_obj.insert_variable", "Stores a copy of var (sharing its value) under key.",
      variable_names, 2, &insert_value_body<wrapper::variable>},
     nullptr},
    {{"get_variable", "project_obj.get_variable", "A new variable_obj for the variable under key, or None.",
      key_names, 1, &get_value_body<wrapper::variable>},
     nullptr},
    {{"insert_double_array", "project_obj.insert_double_array",
      "Stores a copy of arr (sharing its storage) under key.", array_names, 2,
      &insert_value_body<wrapper::double_array>},
     nullptr},
    {{"get_double_array", "project_obj.get_double_array", "A new double_array_obj for the array under key, or None.",
      key_names, 1, &get_value_body<wrapper::double_array>},
     nullptr},
    {{"insert_mask_array", "project_obj.insert_mask_array", "Stores a copy of arr (sharing its storage) under key.",
      array_names, 2, &insert_value_body<wrapper::mask_array>},
     nullptr},
    {{"get_mask_array", "project_obj.get_mask_array", "A new mask_array_obj for the array under key, or None.",
      key_names, 1, &get_value_body<wrapper::mask_array>},
     nullptr},
    {{"insert_cplx_array", "project_obj.insert_cplx_array", "Stores a copy of arr (sharing its storage) under key.",
      array_names, 2, &insert_value_body<wrapper::cplx_array>},
     nullptr},
    {{"get_cplx_array", "project_obj.get_cplx_array", "A new cplx_array_obj for the array under key, or None.",
      key_names, 1, &get_value_body<wrapper::cplx_array>},
     nullptr},
    {{"get_entity", "project_obj.get_entity",
      "A new wrapper of the stored kind over what key holds (sharing it), or None.", key_names, 1,
      &get_entity_body},
     nullptr},
    {{"remove_entity", "project_obj.remove_entity", "Removes the entity under key; whether there was one.",
      key_names, 1, &remove_entity_body},
     "bool"},
    {{"remove_variable", "project_obj.remove_variable", "Removes the variable under key; whether there was one.",
      key_names, 1, &remove_variable_body},
     "bool"},
    {{"remove_session_key", "project_obj.remove_session_key",
      "Removes whatever key holds; whether there was anything.", key_names, 1, &remove_session_key_body},
     "bool"},
    {{"clear", "project_obj.clear", "Empties every map; the author and notes stay. Fires no event.", nullptr, 0,
      &clear_body},
     "None"},
    {{"entity_keys", "project_obj.entity_keys", "The keys of the stored entities, in no particular order.",
      nullptr, 0, &entity_keys_body},
     "List[str]"},
    {{"session_keys", "project_obj.session_keys", "Every key of the project, sorted bytewise.", nullptr, 0,
      &session_keys_body},
     "List[str]"},
    {{"variables", "project_obj.variables",
      "The distinct collectable variables of the session and of the stored entities.", nullptr, 0,
      &variables_body},
     "List[variable_obj]"},
};

} // namespace

// Needs project_type to be set, so add_project_type has to succeed first. The first failure
// returns -1 and leaves the methods added before it on the class.
int add_registry_methods(PyObject* module) {
  for (method const& m : methods) {
    // Stays empty when the entry has no return text, so get() below passes null. Otherwise each
    // method gets a newly built dict, for example {"return": "bool"} for contains.
    ref annotations;
    if (m.returns) {
      annotations = ref(Py_BuildValue("{ss}", "return", m.returns));
      if (!annotations) return -1;
    }
    // The null defaults make every parameter in the table required, unlike bind_python_object's
    // observer.
    if (kestro::python::add_method(project_type, module, m.signature, nullptr, annotations.get()) < 0) return -1;
  }
  return 0;
}

} // namespace kestro::project_module
