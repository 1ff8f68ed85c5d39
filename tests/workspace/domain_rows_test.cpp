// A project holding entities of the domain rows (fitting handles, functors,
// costs, optimizers, layers, stacks, multilayers, roughness, materials, unit
// cells, over the stand-in implementations and the system's own multilayer and
// roughness, registered here under test names),
// saved and loaded: every entity comes back under its key, as its own class,
// over a new implementation that is rewired to its children.
#include <complex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/fitting/data.hpp"
#include "core/fitting/model.hpp"
#include "core/fitting/optimizer.hpp"
#include "core/functor/functor.hpp"
#include "core/serialization/input_archive.hpp"
#include "core/workspace/project_registry.hpp"
#include "scattering/layers/layer.hpp"
#include "scattering/layers/material.hpp"
#include "scattering/layers/multilayer.hpp"
#include "scattering/layers/roughness.hpp"
#include "standins/impl/fitting/fitting_standins.hpp"
#include "standins/impl/layers/layers.hpp"
#include "tests/workspace/session_fixtures.hpp"

// Gives the handler instantiation over multilayer_t the name it is registered under; SetUp
// registers the same instantiation. The template arguments must match in both places, because a
// different argument is a different class without this name.
KESTRO_HANDLER_NAME("test_multilayer_handler",
                    kestro::scattering::multilayer::multilayer_h<kestro::scattering::multilayer_t>);
KESTRO_HANDLER_NAME("test_roughness_handler",
                    kestro::scattering::roughness::roughness_h<kestro::scattering::roughness_t>);

namespace {

namespace ws = kestro::core::workspace;
namespace ser = kestro::core::serialization;
namespace st = kestro::standins;
using namespace kestro::core;
using namespace kestro::scattering;

// Takes the handle by value, so a temporary and a named local both work. The copy ends with this
// call, and the project's entry must stand on its own afterwards. as_entity() is dereferenced
// unchecked, so the handle must yield an entity.
template <class T>
void put(ws::project_h& project, std::string const& key, T handle) {
  project.insert_entity(key, *handle.as_entity());
}

class DomainRows : public ::testing::Test {
protected:
  // Runs before each test of the fixture, so the handlers are registered before a project is saved
  // or loaded.
  void SetUp() override {
    session_fixtures::register_session_test_classes();
    st::register_fitting_standins();
    st::register_layer_standin_handlers();
    ser::register_handler_class<multilayer::multilayer_h<multilayer_t>>();
    ser::register_handler_class<roughness::roughness_h<roughness_t>>();
  }

  // Looks up `key` as a T in both projects and compares the two. A failed ASSERT here leaves only
  // this helper, so the caller goes on with its next key. The source lookup is dereferenced
  // unchecked: `source` must hold `key` as a T.
  template <class T>
  static void expect_loaded(ws::project_h& loaded, ws::project_h& source, std::string const& key) {
    // The helper is called once for each of fifteen keys; the trace puts the key into a failure
    // message, which would otherwise show only this helper's line.
    SCOPED_TRACE(key);
    T* got = loaded.get_entity<T>(key);
    ASSERT_NE(got, nullptr);
    ASSERT_NE(got->impl, nullptr);
    // Different addresses show that loading built an implementation instead of handing back the
    // source's; the equal name then shows that its state came along.
    EXPECT_NE(got->impl, source.get_entity<T>(key)->impl);
    EXPECT_EQ(got->name(), source.get_entity<T>(key)->name());
  }
};

TEST_F(DomainRows, EntitiesOfTheDomainRowsRoundTripThroughASessionRecord) {
  ws::project_h project("Ada", "domain");
  // This one handle goes into the layer, the material and the unit cell. The sharing check at the
  // end depends on that: three separate parameters would have three implementations even before
  // saving.
  parameter_t thickness = st::free_parameter("thickness", 10, 0, 100);
  layer_t layer = st::layer("film", thickness);
  model_t model = st::linear_model("line", 3);
  data_t data = st::data_set("points", {0, 1, 2}, {1, 2, 3});
  // f has one variable while g and h have none, so functors with and without children are both
  // saved.
  functor_t<double> f = st::functor<double>({variable_t()});
  functor_t<std::complex<double>> g = st::functor<std::complex<double>>({});
  functor_t<bool> h = st::functor<bool>({});
  put(project, "model", model);
  put(project, "data", data);
  put(project, "models", st::model_stack());
  put(project, "datas", st::data_stack());
  put(project, "f", f);
  put(project, "g", g);
  put(project, "h", h);
  put(project, "layer", layer);
  // The film layer is in the record three times: as an entity of its own, in this stack and in the
  // multilayer below.
  put(project, "stack", st::layerstack(2, {layer}));
  put(project, "material", st::material({thickness}, {}));
  put(project, "cell", st::unitcell({thickness}));
  put(project, "cost", cost_t(std::make_unique<st::cost_h>()));
  put(project, "optimizer", optimizer_t(std::make_unique<st::minimizer_h>()));
  put(project, "sample", kestro::multilayer(layer, st::layer("substrate", st::free_parameter("d", 1, 0, 2))));
  put(project, "rough", kestro::roughness(st::free_parameter("rms", 1, 0, 2), st::free_parameter("xi", 1, 0, 2),
                                          st::free_parameter("h", 0.5, 0, 1), kestro::setting("Model", 0, "", false)));

  ws::project_h loaded("", "");
  // Save and load are given the same version number, 1. The project being loaded starts without
  // names or entities, so what is found in it below comes from the record.
  EXPECT_EQ(session_fixtures::load_record(loaded, session_fixtures::save_record(project, 1), 1), 0u);
  // Fifteen entities went in and fifteen must come out. The checks by key would miss a surplus
  // entity; this comparison does not.
  ASSERT_EQ(loaded.session_entities.size(), project.session_entities.size());

  expect_loaded<model_t>(loaded, project, "model");
  expect_loaded<data_t>(loaded, project, "data");
  expect_loaded<modelstack_t>(loaded, project, "models");
  expect_loaded<datastack_t>(loaded, project, "datas");
  expect_loaded<functor_t<double>>(loaded, project, "f");
  expect_loaded<functor_t<std::complex<double>>>(loaded, project, "g");
  expect_loaded<functor_t<bool>>(loaded, project, "h");
  expect_loaded<layer_t>(loaded, project, "layer");
  expect_loaded<layerstack_t>(loaded, project, "stack");
  expect_loaded<material_t>(loaded, project, "material");
  expect_loaded<unitcell_t>(loaded, project, "cell");
  expect_loaded<cost_t>(loaded, project, "cost");
  expect_loaded<optimizer_t>(loaded, project, "optimizer");
  expect_loaded<multilayer_t>(loaded, project, "sample");
  expect_loaded<roughness_t>(loaded, project, "rough");

  // One thickness parameter is shared by the layer, the material and the cell
  // in the record as in the source.
  auto const shared = loaded.get_entity<layer_t>("layer")->parameters();
  // An ASSERT, since shared[0] is read in the lines below and needs at least one element.
  ASSERT_EQ(shared.size(), 1u);
  // Compares implementation addresses, not values: two parameters that were merely equal would
  // pass a value check although the sharing was lost.
  EXPECT_EQ(loaded.get_entity<material_t>("material")->parameters().at(0).impl, shared[0].impl);

  // A loaded entity relays its children's changes.
  int changes = 0;
  // The callback is bound on the layer while the change below is made on its parameter, so it can
  // only run if the loaded layer listens to its child. The result of bind is kept in a local until
  // the count is checked.
  auto watch = loaded.get_entity<layer_t>("layer")->bind(101, [&changes] { ++changes; });
  // 20 differs from the 10 the parameter was made with, so this is a real change. The count must
  // be exactly 1: 0 would mean the layer is not wired to its child, 2 that the change was relayed
  // twice.
  shared[0].impl->set_value(20, false, false);
  EXPECT_EQ(changes, 1);
}

} // namespace
