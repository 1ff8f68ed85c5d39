// Meshing and X3D output of bodies: a fine sphere, and the text of its union
// with a box. Built over constant parameters so that only the geometry is
// measured.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "core/entities/parameter.hpp"
#include "scattering/bodies/boolean_nodes.hpp"
#include "scattering/bodies/builders.hpp"
#include "scattering/bodies/primitives.hpp"
#include "scattering/csg/csg.hpp"
#include "scattering/csg/x3d.hpp"

namespace {

using kestro::core::parameter_t;
using kestro::scattering::geometry_t;
namespace geo = kestro::scattering::geometry;

// Each call allocates its own value holder, so the coordinates, radius and angles below never
// share a parameter, even where their numbers are equal.
parameter_t constant(double value) {
  return parameter_t(std::make_unique<kestro::core::entities::value_h<parameter_t>>(value));
}

kestro::scattering::vertex_t origin() { return kestro::vertex(constant(0), constant(0), constant(0)); }

geometry_t fine_sphere() {
  return geometry_t(std::make_unique<geo::sphere_h<geometry_t>>(constant(1.0), 64, 32, origin(), std::string("FFFFFF")));
}

void BM_SphereMesh64x32(benchmark::State& state) {
  // Built before the loop, so the time covers the csg() call and the release of its result, not
  // the making of the entity.
  geometry_t const ball = fine_sphere();
  for (auto _ : state) {
    kestro::scattering::csg::csg_t mesh = ball.impl->csg();
    benchmark::DoNotOptimize(mesh.polygons.data());
  }
  // Counts triangles, so the reported rate is triangles per second. The 32 stacks give 31 because
  // the two pole stacks hold one triangle per slice, not two: 2 * 64 * 31 = 3968.
  state.SetItemsProcessed(state.iterations() * 2 * 64 * 31);
}
BENCHMARK(BM_SphereMesh64x32);

void BM_X3dOfBoxUnionSphere64x32(benchmark::State& state) {
  geometry_t const box = kestro::gbox(constant(1.5), constant(1.5), constant(1.5), "FF0000", "Box", "", origin(),
                                      constant(0), constant(0), constant(0));
  geometry_t const both(std::make_unique<geo::geometry_sum_h<geometry_t>>(geometry_t(box), fine_sphere()));
  for (auto _ : state) {
    // Calls csg() in every iteration, so the time includes that call as well as the writing of the
    // text.
    std::string text = kestro::scattering::csg::csg_to_x3d(both.impl->csg());
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_X3dOfBoxUnionSphere64x32)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
