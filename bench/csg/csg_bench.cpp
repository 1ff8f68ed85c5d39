// Boolean operations on two overlapping spheres made by the sphere generator
// (2 x slices x (stacks - 1) triangles each) and the X3D writing of a result.
// Each case reports the number of output polygons as the counter "polygons".
//
//   build/<dir>/csg_bench --benchmark_filter=Difference
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "scattering/bodies/mesh_generators.hpp"
#include "scattering/csg/csg.hpp"
#include "scattering/csg/x3d.hpp"

namespace {

using namespace kestro::scattering;
using namespace kestro::scattering::csg;

struct sphere_pair {
  csg_t a, b;
  explicit sphere_pair(int stacks)
      : a(geometry::sphere_mesh(1, {0, 0, 0}, 2 * stacks, stacks, "FFFFFF")),
        b(geometry::sphere_mesh(1, {0.5, 0.5, 0.5}, 2 * stacks, stacks, "FFFFFF")) {}
};

template <class Op>
void run(benchmark::State& state, Op op) {
  sphere_pair const spheres(static_cast<int>(state.range(0)));
  std::size_t polygons = 0;
  for (auto _ : state) {
    csg_t result = op(spheres.a, spheres.b);
    polygons = result.polygons.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["polygons"] = static_cast<double>(polygons);
  state.counters["triangles_in"] = static_cast<double>(spheres.a.polygons.size());
}

void Union(benchmark::State& state) {
  run(state, [](csg_t const& a, csg_t const& b) { return csg_union(a, b); });
}
void Difference(benchmark::State& state) {
  run(state, [](csg_t const& a, csg_t const& b) { return a - b; });
}
void Intersection(benchmark::State& state) {
  run(state, [](csg_t const& a, csg_t const& b) { return a * b; });
}

void X3dOfDifference(benchmark::State& state) {
  sphere_pair const spheres(32);
  csg_t const d = spheres.a - spheres.b;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = csg_to_x3d(d);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["polygons"] = static_cast<double>(d.polygons.size());
  state.counters["bytes"] = static_cast<double>(bytes);
}

// Stacks 8, 16, 32 with twice as many slices: 224, 960 and 3968 triangles.
BENCHMARK(Union)->Arg(8)->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(Difference)->Arg(8)->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(Intersection)->Arg(8)->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(X3dOfDifference)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
