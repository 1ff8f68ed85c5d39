// The import table of the sibling wrapper types (see wrapper_types.hpp).
#include "project_session_dispatch/wrapper_types.hpp"

#include <array>

#include "core/python/startup.hpp"

namespace kestro::session_dispatch {
namespace {

// import_wrapper_types passes this same size when it imports builtins.type, so a build against
// headers with another layout stops here.
static_assert(sizeof(PyHeapTypeObject) == 920, "the interpreter's type object of CPython 3.12");

// The enumerator's value serves as the number of wrappers, and the assertions after the table hold
// the rows to it.
constexpr std::size_t count = static_cast<std::size_t>(wrapper::count);

// One wrapper type to import: module and name locate it, size goes to import_type along with them,
// and has_table tells whether a function table is fetched too. Only the project row has none.
struct type_import {
  wrapper which;
  char const* module;
  char const* name;
  Py_ssize_t size;
  bool has_table;
};

/// Rows in import order; the order of `wrapper` follows it.
constexpr type_import type_imports[] = {
    {wrapper::double_array, "kestro.core.array", "double_array_obj", 32, true},
    {wrapper::mask_array, "kestro.core.array", "mask_array_obj", 32, true},
    {wrapper::cplx_array, "kestro.core.array", "cplx_array_obj", 32, true},
    {wrapper::data, "kestro.core.data", "data_obj", 32, true},
    {wrapper::datastack, "kestro.core.data", "datastack_obj", 32, true},
    {wrapper::model, "kestro.core.model", "model_obj", 32, true},
    {wrapper::modelstack, "kestro.core.model", "modelstack_obj", 32, true},
    {wrapper::cost, "kestro.core.model", "cost_obj", 32, true},
    {wrapper::optimizer, "kestro.core.optimizer", "optimizer_obj", 80, true},
    {wrapper::project, "kestro.project", "project_obj", 24, false},
    {wrapper::setting, "kestro.core.entities", "setting_obj", 32, true},
    {wrapper::variable, "kestro.core.entities", "variable_obj", 32, true},
    {wrapper::parameter, "kestro.core.entities", "parameter_obj", 32, true},
    {wrapper::constraint, "kestro.core.entities", "constraint_obj", 32, true},
    {wrapper::bool_functor, "kestro.core.entities", "bool_functor_obj", 32, true},
    {wrapper::functor, "kestro.core.entities", "functor_obj", 32, true},
    {wrapper::cplx_functor, "kestro.core.entities", "cplx_functor_obj", 32, true},
    {wrapper::geometry, "kestro.scattering.geometry", "geometry_obj", 32, true},
    {wrapper::source, "kestro.scattering.mdb", "source_obj", 32, true},
    {wrapper::sf, "kestro.scattering.mdb", "sf_obj", 32, true},
    {wrapper::sfq, "kestro.scattering.mdb", "sfq_obj", 32, true},
    {wrapper::mdb, "kestro.scattering.mdb", "mdb_obj", 64, true},
    {wrapper::unitcell, "kestro.scattering.material", "unitcell_obj", 32, true},
    {wrapper::material, "kestro.scattering.material", "material_obj", 32, true},
    {wrapper::roughness, "kestro.scattering.layer", "roughness_obj", 32, true},
    {wrapper::layer, "kestro.scattering.layer", "layer_obj", 32, true},
    {wrapper::layerstack, "kestro.scattering.layer", "layerstack_obj", 32, true},
    {wrapper::multilayer, "kestro.scattering.layer", "multilayer_obj", 32, true},
    {wrapper::shape, "kestro.scattering.shape", "shape_obj", 32, true},
};
static_assert(std::size(type_imports) == count);

// Row i must carry enumerator value i: double_array is 0, mask_array 1, project 9. Together with
// the size check, this gives each wrapper exactly one row, so no record is left out or filled
// twice.
constexpr bool in_enum_order() {
  for (std::size_t i = 0; i < count; ++i)
    if (static_cast<std::size_t>(type_imports[i].which) != i) return false;
  return true;
}
static_assert(in_enum_order(), "rows follow the order of `wrapper`");

// Indexed by the value of wrapper. Each filled record holds a strong reference to its type.
std::array<imported_wrapper, count> records;

/// Strong references of a partial import, released unless committed.
struct pending {
  std::array<imported_wrapper, count> rows{};
  // Rows that were skipped or not reached hold a null type, hence Py_XDECREF. Only the type is
  // released; the table pointer is simply dropped.
  ~pending() {
    for (imported_wrapper& row : rows) Py_XDECREF(row.type);
  }
};

} // namespace

// The index is not checked, so which must be a real wrapper and not wrapper::count.
imported_wrapper& imported(wrapper which) noexcept { return records[static_cast<std::size_t>(which)]; }

// Everything is collected in made and published only after the last row succeeds. A failure at any
// row returns -1 with records as they were, while made releases what it had gathered.
int import_wrapper_types(bool with_project_type) {
  PyTypeObject* type = kestro::python::import_type("builtins", "type", sizeof(PyHeapTypeObject));
  if (!type) return -1;
  // Only the outcome of this import matters, so the reference is given back at once.
  Py_DECREF(type);
  pending made;
  for (type_import const& row : type_imports) {
    // The skipped row stays empty and is swapped in like the others, so a later call without the
    // project type also clears a project record filled earlier.
    if (row.which == wrapper::project && !with_project_type) continue;
    imported_wrapper& target = made.rows[static_cast<std::size_t>(row.which)];
    target.type = kestro::python::import_type(row.module, row.name, row.size);
    if (!target.type) return -1;
    if (row.has_table) {
      target.table = kestro::python::import_table(target.type);
      if (!target.table) return -1;
    }
  }
  // Swapping first means that code run by releasing the old types already finds the new records in
  // place.
  std::swap(records, made.rows);  // the old records are released with `made`
  return 0;
}

} // namespace kestro::session_dispatch
