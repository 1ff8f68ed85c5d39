// Minimal stand-in for the C parts of the package's sibling modules
// kestro.core.data, kestro.core.model, kestro.core.optimizer,
// kestro.scattering.mdb, kestro.scattering.material, kestro.scattering.layer
// and kestro.scattering.shape, which are not part of this repository: their
// wrapper types, with the shared wrapper layout (optimizer_obj 80 and mdb_obj
// 64 bytes), function tables whose wrapping entry sits where the extension
// modules expect it (entry 0 for mdb_obj, 1 elsewhere), `get_hash_int()`,
// `name` and a `make` factory where this repository builds the handles. Each
// of those modules is a small Python file re-exporting its types from here.
#include <Python.h>

#include <memory>
#include <string>
#include <vector>

#include "core/entities/parameter.hpp"
#include "core/errors.hpp"
#include "scattering/shape.hpp"
#include "standin_parameters.hpp"
#include "standin_wrapper.hpp"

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

using kestro::standins::standin_type;

/// make(name, parameters=()): a shape named `name` whose children are the parameters.
struct shape_kind {
  using handle = kestro::scattering::shape_t;
  static constexpr char const* name = "kestro.scattering.shape.shape_obj";
  static constexpr std::size_t wrap_index = 1, table_size = 2;
  static constexpr bool entity_methods = true;
  static handle make(PyObject* args) {
    char const* text = "";
    PyObject* items = nullptr;
    if (!PyArg_ParseTuple(args, "|sO:make", &text, &items)) throw kestro::python::error_already_set();
    auto made = std::make_unique<kestro::standins::standin_shape_h>();
    if (items) made->parameters_held = kestro::standins::parameters_of(items);
    handle shape(std::move(made));
    shape.set_name(text);
    return shape;
  }
};

/// A wrapper type whose handle class this build does not carry yet.
template <char const* Name, std::size_t WrapIndex = 1, Py_ssize_t Size = 32>
struct opaque_kind {
  using handle = void;
  static constexpr char const* name = Name;
  static constexpr std::size_t wrap_index = WrapIndex, table_size = WrapIndex + 1;
  static constexpr Py_ssize_t basicsize = Size;
};

constexpr char data_name[] = "kestro.core.data.data_obj";
constexpr char datastack_name[] = "kestro.core.data.datastack_obj";
constexpr char model_name[] = "kestro.core.model.model_obj";
constexpr char modelstack_name[] = "kestro.core.model.modelstack_obj";
constexpr char cost_name[] = "kestro.core.model.cost_obj";
constexpr char optimizer_name[] = "kestro.core.optimizer.optimizer_obj";
constexpr char source_name[] = "kestro.scattering.mdb.source_obj";
constexpr char sf_name[] = "kestro.scattering.mdb.sf_obj";
constexpr char sfq_name[] = "kestro.scattering.mdb.sfq_obj";
constexpr char mdb_name[] = "kestro.scattering.mdb.mdb_obj";
constexpr char unitcell_name[] = "kestro.scattering.material.unitcell_obj";
constexpr char material_name[] = "kestro.scattering.material.material_obj";
constexpr char roughness_name[] = "kestro.scattering.layer.roughness_obj";
constexpr char layer_name[] = "kestro.scattering.layer.layer_obj";
constexpr char layerstack_name[] = "kestro.scattering.layer.layerstack_obj";
constexpr char multilayer_name[] = "kestro.scattering.layer.multilayer_obj";

template <class... K>
bool make_all(PyObject* module) {
  return ((standin_type<K>::make(module, {}) != nullptr) && ...);
}

int exec_siblings(PyObject* module) {
  bool const made = make_all<opaque_kind<data_name>, opaque_kind<datastack_name>, opaque_kind<model_name>,
                             opaque_kind<modelstack_name>, opaque_kind<cost_name>,
                             opaque_kind<optimizer_name, 1, 80>, opaque_kind<source_name>, opaque_kind<sf_name>,
                             opaque_kind<sfq_name>, opaque_kind<mdb_name, 0, 64>, opaque_kind<unitcell_name>,
                             opaque_kind<material_name>, opaque_kind<roughness_name>, opaque_kind<layer_name>,
                             opaque_kind<layerstack_name>, opaque_kind<multilayer_name>, shape_kind>(module);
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
