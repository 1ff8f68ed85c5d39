// Minimal stand-in for the C parts of the package's sibling modules
// kestro.core.data, kestro.core.model, kestro.core.optimizer,
// kestro.scattering.mdb, kestro.scattering.material, kestro.scattering.layer
// and kestro.scattering.shape, which are not part of this repository: their
// wrapper types, with the shared wrapper layout (optimizer_obj 80 and mdb_obj
// 64 bytes), function tables whose wrapping entry sits where the extension
// modules expect it (entry 0 for mdb_obj, 1 elsewhere), `get_hash_int()`,
// `name` and a static `make` factory that builds a handle over a real or a
// stand-in implementation, so that tests have entities with children. Each of
// those modules is a small Python file re-exporting its types from here.
#include <Python.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/entities/parameter.hpp"
#include "core/entities/setting.hpp"
#include "core/errors.hpp"
#include "core/fitting/stacks.hpp"
#include "scattering/layers/multilayer.hpp"
#include "scattering/layers/roughness.hpp"
#include "scattering/materials/database.hpp"
#include "scattering/materials/scattering_factors.hpp"
#include "scattering/shape.hpp"
#include "standin_arguments.hpp"
#include "standin_wrapper.hpp"
#include "standins/impl/fitting/fitting_standins.hpp"
#include "standins/impl/free_parameter.hpp"
#include "standins/impl/layers/layers.hpp"
#include "standins/impl/materials/source.hpp"

namespace kestro::standins {

/// A shape whose children are the parameters it was made with.
class standin_shape_h : public scattering::shape::abc_shape_i {
public:
  standin_shape_h() = default;
  standin_shape_h(standin_shape_h const&) = default;

  standin_shape_h* do_clone() const override { return new standin_shape_h(*this); }
  void iterate_entities(entity_visitor_type visitor, int depth) override {
    for (auto& p : parameters_held) p.iterate_entities(visitor, depth);
  }
  void save(cereal::BinaryOutputArchive&, unsigned int) const override {
    kestro_throw("the stand-in shape cannot be saved");
  }
  void load(cereal::BinaryInputArchive&, unsigned int) override { kestro_throw("the stand-in shape cannot be loaded"); }

  std::vector<core::parameter_t> parameters_held;
};

} // namespace kestro::standins

namespace {

using kestro::python::error_already_set;
using kestro::standins::standin_type;
namespace core = kestro::core;
namespace scattering = kestro::scattering;

/// Parses `args` by `format` (PyArg_ParseTuple); throws error_already_set.
template <class... Out>
void parse(PyObject* args, char const* format, Out*... out) {
  if (!PyArg_ParseTuple(args, format, out...)) throw error_already_set();
}

/// A new free parameter named `name`, unbounded.
core::parameter_t free(char const* name, double value) {
  double const infinity = std::numeric_limits<double>::infinity();
  return kestro::standins::free_parameter(name, value, -infinity, infinity);
}

/// What every kind below shares: a wrapping entry at 1 of a two-entry table,
/// the entity methods and a `make` factory.
template <class Handle>
struct entity_kind_base {
  using handle = Handle;
  static constexpr std::size_t wrap_index = 1, table_size = 2;
  static constexpr bool entity_methods = true;
};

/// make(name="", parameters=()): a shape whose children are the parameters.
struct shape_kind : entity_kind_base<scattering::shape_t> {
  static constexpr char const* name = "kestro.scattering.shape.shape_obj";
  static handle make(PyObject* args) {
    char const* text = "";
    PyObject* items = nullptr;
    parse(args, "|sO:make", &text, &items);
    auto made = std::make_unique<kestro::standins::standin_shape_h>();
    if (items) made->parameters_held = kestro::standins::parameters_of(items);
    handle shape(std::move(made));
    shape.set_name(text);
    return shape;
  }
};

/// make(name="data"): a data set of three points.
struct data_kind : entity_kind_base<core::data_t> {
  static constexpr char const* name = "kestro.core.data.data_obj";
  static handle make(PyObject* args) {
    char const* text = "data";
    parse(args, "|s:make", &text);
    return kestro::standins::data_set(text, {0, 1, 2}, {1, 3, 5});
  }
};

/// make(): an empty data stack.
struct datastack_kind : entity_kind_base<core::datastack_t> {
  static constexpr char const* name = "kestro.core.data.datastack_obj";
  static handle make(PyObject* args) {
    parse(args, ":make");
    return kestro::standins::data_stack();
  }
};

/// make(name="model"): a linear model a*x + b over three points (children a and b).
struct model_kind : entity_kind_base<core::model_t> {
  static constexpr char const* name = "kestro.core.model.model_obj";
  static handle make(PyObject* args) {
    char const* text = "model";
    parse(args, "|s:make", &text);
    return kestro::standins::linear_model(text, 3);
  }
};

/// make(): an empty model stack.
struct modelstack_kind : entity_kind_base<core::modelstack_t> {
  static constexpr char const* name = "kestro.core.model.modelstack_obj";
  static handle make(PyObject* args) {
    parse(args, ":make");
    return kestro::standins::model_stack();
  }
};

/// make(): a cost with nothing but its entity parts.
struct cost_kind : entity_kind_base<core::cost_t> {
  static constexpr char const* name = "kestro.core.model.cost_obj";
  static handle make(PyObject* args) {
    parse(args, ":make");
    return handle(std::make_unique<kestro::standins::cost_h>());
  }
};

/// make(): a minimizer with nothing but its entity parts.
struct optimizer_kind : entity_kind_base<core::optimizer_t> {
  static constexpr char const* name = "kestro.core.optimizer.optimizer_obj";
  static constexpr Py_ssize_t basicsize = 80;
  static handle make(PyObject* args) {
    parse(args, ":make");
    return handle(std::make_unique<kestro::standins::minimizer_h>());
  }
};

/// make(wavelength=1.5418, units="A"): an X-ray source.
struct source_kind : entity_kind_base<scattering::source_t> {
  static constexpr char const* name = "kestro.scattering.mdb.source_obj";
  static handle make(PyObject* args) {
    double wavelength = 1.5418;
    char const* units = "A";
    parse(args, "|ds:make", &wavelength, &units);
    return kestro::standins::source(0, wavelength, units);
  }
};

/// make(): an empty element and material database (wrapping entry 0).
struct mdb_kind : entity_kind_base<scattering::mdb_t> {
  static constexpr char const* name = "kestro.scattering.mdb.mdb_obj";
  static constexpr std::size_t wrap_index = 0, table_size = 1;
  static constexpr Py_ssize_t basicsize = 64;
  static handle make(PyObject* args) {
    parse(args, ":make");
    return handle(std::unique_ptr<scattering::mdb::abc_mdbi_h>(new scattering::mdb::mdbh_h<scattering::mdb_t>()));
  }
};

/// make(parameters=()): a unit cell over the parameters.
struct unitcell_kind : entity_kind_base<scattering::unitcell_t> {
  static constexpr char const* name = "kestro.scattering.material.unitcell_obj";
  static handle make(PyObject* args) {
    PyObject* items = nullptr;
    parse(args, "|O:make", &items);
    return kestro::standins::unitcell(items ? kestro::standins::parameters_of(items)
                                            : std::vector<core::parameter_t>());
  }
};

/// make(parameters=()): a material over the parameters, without variables.
struct material_kind : entity_kind_base<scattering::material_t> {
  static constexpr char const* name = "kestro.scattering.material.material_obj";
  static handle make(PyObject* args) {
    PyObject* items = nullptr;
    parse(args, "|O:make", &items);
    return kestro::standins::material(
        items ? kestro::standins::parameters_of(items) : std::vector<core::parameter_t>(), {});
  }
};

/// make(rms=3.0): a roughness over new rms, lateral and Hurst parameters.
struct roughness_kind : entity_kind_base<scattering::roughness_t> {
  static constexpr char const* name = "kestro.scattering.layer.roughness_obj";
  static handle make(PyObject* args) {
    double rms = 3.0;
    parse(args, "|d:make", &rms);
    return kestro::roughness(free("rms", rms), free("lateral", 100.0), free("hurst", 0.5),
                             kestro::setting("Model", 0, "", false));
  }
};

/// make(name="layer", thickness=10.0): a layer over a new thickness parameter.
struct layer_kind : entity_kind_base<scattering::layer_t> {
  static constexpr char const* name = "kestro.scattering.layer.layer_obj";
  static handle make(PyObject* args) {
    char const* text = "layer";
    double thickness = 10.0;
    parse(args, "|sd:make", &text, &thickness);
    return kestro::standins::layer(text, free("thickness", thickness));
  }
};

/// make(repeats=1, layers=()): a stack repeating the layer_obj instances.
struct layerstack_kind : entity_kind_base<scattering::layerstack_t> {
  static constexpr char const* name = "kestro.scattering.layer.layerstack_obj";
  static handle make(PyObject* args) {
    int repeats = 1;
    PyObject* items = nullptr;
    parse(args, "|iO:make", &repeats, &items);
    std::vector<scattering::layer_t> layers;
    if (items) layers = kestro::standins::handles_of<scattering::layer_t>(items, standin_type<layer_kind>::type);
    return kestro::standins::layerstack(repeats, std::move(layers));
  }
};

/// make(foreground, background): a multilayer between two layer_obj instances.
struct multilayer_kind : entity_kind_base<scattering::multilayer_t> {
  static constexpr char const* name = "kestro.scattering.layer.multilayer_obj";
  static handle make(PyObject* args) {
    PyObject* foreground = nullptr;
    PyObject* background = nullptr;
    parse(args, "OO:make", &foreground, &background);
    PyTypeObject* const layer_type = standin_type<layer_kind>::type;
    return kestro::multilayer(kestro::standins::handle_argument<scattering::layer_t>(foreground, layer_type),
                              kestro::standins::handle_argument<scattering::layer_t>(background, layer_type));
  }
};

/// Scattering factors (no factory: the extension modules never wrap them).
struct sf_kind {
  using handle = scattering::sf_t;
  static constexpr char const* name = "kestro.scattering.mdb.sf_obj";
  static constexpr std::size_t wrap_index = 1, table_size = 2;
};
struct sfq_kind {
  using handle = scattering::sfq_t;
  static constexpr char const* name = "kestro.scattering.mdb.sfq_obj";
  static constexpr std::size_t wrap_index = 1, table_size = 2;
};

template <class... K>
bool make_all(PyObject* module) {
  return ((standin_type<K>::make(module, {}) != nullptr) && ...);
}

int exec_siblings(PyObject* module) {
  bool const made = make_all<data_kind, datastack_kind, model_kind, modelstack_kind, cost_kind, optimizer_kind,
                             source_kind, sf_kind, sfq_kind, mdb_kind, unitcell_kind,
                             material_kind, roughness_kind, layer_kind, layerstack_kind, multilayer_kind,
                             shape_kind>(module);
  return made ? 0 : -1;
}

PyModuleDef_Slot siblings_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_siblings)},
    {0, nullptr},
};

PyModuleDef siblings_def = {
    PyModuleDef_HEAD_INIT, "_siblings", "Stand-in: wrapper types of the data, model, optimizer, mdb, material, "
    "layer and shape modules.", 0, nullptr, siblings_slots, nullptr, nullptr, nullptr,
};

} // namespace

PyMODINIT_FUNC PyInit__siblings() { return PyModuleDef_Init(&siblings_def); }
