// Boolean operations on two overlapping UV spheres and the X3D writing of a
// result. Each case reports the number of output polygons as the counter
// "polygons".
//
//   build/<dir>/csg_bench --benchmark_filter=Difference
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "scattering/csg/csg.hpp"
#include "scattering/csg/x3d.hpp"

namespace {

using namespace kestro::scattering;
using namespace kestro::scattering::csg;

/// A sphere about the y axis with `slices` divisions around it and `stacks`
/// from pole to pole, without zero-area triangles: 2·slices·(stacks − 1)
/// triangles with vertex normals, facing out.
csg_t uv_sphere(vector_t centre, double r, int slices, int stacks) {
  ColorRGB const color("FFFFFF");
  double const dt = 6.283185307179586 / slices, dp = 3.141592653589793 / stacks;
  auto v = [&](int i, int j) {
    double const t = i * dt, p = j * dp;
    vector_t const d(std::cos(t) * std::sin(p), std::cos(p), std::sin(t) * std::sin(p));
    return vertex_t(centre + d * r, d);
  };
  std::vector<polygon_t> out;
  auto tri = [&](vertex_t a, vertex_t b, vertex_t c) { out.emplace_back(std::vector<vertex_t>{a, b, c}, color); };
  for (int i = 0; i < slices; ++i) tri(v(i, 0), v(i + 1, 1), v(i, 1));
  for (int i = 0; i < slices; ++i) tri(v(i, stacks - 1), v(i + 1, stacks - 1), v(i, stacks));
  for (int j = 1; j <= stacks - 2; ++j)
    for (int i = 0; i < slices; ++i) {
      tri(v(i, j), v(i + 1, j + 1), v(i, j + 1));
      tri(v(i, j), v(i + 1, j), v(i + 1, j + 1));
    }
  return csg_t(std::move(out));
}

struct sphere_pair {
  csg_t a, b;
  explicit sphere_pair(int stacks)
      : a(uv_sphere({0, 0, 0}, 1, 2 * stacks, stacks)), b(uv_sphere({0.5, 0.5, 0.5}, 1, 2 * stacks, stacks)) {}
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
