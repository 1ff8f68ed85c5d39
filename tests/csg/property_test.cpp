// Boolean operations on many randomly posed pairs of closed meshes (fixed
// seeds): nothing crashes, the X3D text only names points that exist, and the
// volumes add up: V(A − B) + V(A ∩ B) = V(A), V(A ∪ B) + V(A ∩ B) = V(A) + V(B).
// Results are used again as operands, so concave operands are covered too.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>

#include "mesh_fixtures.hpp"
#include "scattering/csg/x3d.hpp"

namespace {

using namespace kestro::scattering;
using namespace kestro::scattering::csg;
using namespace kestro::scattering::csg::testing;

struct random_shapes {
  std::mt19937_64 rng;
  explicit random_shapes(std::uint64_t seed) : rng(seed) {}

  double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); }
  int count(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

  csg_t shape() {
    ColorRGB const color(std::to_string(count(0, 0xFFFFFF)));
    csg_t local;
    switch (count(0, 2)) {
    case 0: {
      vector_t const half(uniform(0.3, 0.8), uniform(0.3, 0.8), uniform(0.3, 0.8));
      local = box(-half, half, color);
      break;
    }
    case 1: local = sphere({0, 0, 0}, uniform(0.5, 1.0), 2 * count(5, 8), count(5, 8), color); break;
    default: {
      double const h = uniform(0.4, 1.0);
      local = prism(uniform(0.3, 0.8), -h, h, count(5, 12), color);
    }
    }
    geometry::pose_t const pose{vector_t(uniform(-0.6, 0.6), uniform(-0.6, 0.6), uniform(-0.6, 0.6)),
                                uniform(-180, 180), uniform(-90, 90), uniform(-180, 180)};
    return posed(std::move(local), pose);
  }
};

/// Checks the X3D text of `mesh`: one index group and one colour triple per
/// polygon, and every index names one of the points.
void check_x3d(csg_t const& mesh, std::string const& name) {
  std::string const text = csg_to_x3d(mesh);
  auto attribute = [&](std::string const& key) {
    std::size_t const begin = text.find(key + "='") + key.size() + 2;
    return text.substr(begin, text.find('\'', begin) - begin);
  };
  std::size_t numbers = 0;
  {
    std::istringstream points(attribute("point"));
    std::string word;
    while (points >> word) ++numbers;
  }
  ASSERT_EQ(numbers % 3, 0u) << name;
  std::size_t const point_count = numbers / 3;
  std::istringstream indices(attribute("coordIndex"));
  long long index = 0;
  std::size_t groups = 0, corners = 0, bad = 0;
  while (indices >> index) {
    if (index == -1) {
      ++groups;
    } else {
      ++corners;
      if (index < 0 || static_cast<std::size_t>(index) >= point_count) ++bad;
    }
  }
  EXPECT_EQ(bad, 0u) << name;
  EXPECT_EQ(groups, mesh.polygons.size()) << name;
  std::size_t expected_corners = 0;
  for (auto const& p : mesh.polygons) expected_corners += p.vertices.size();
  EXPECT_EQ(corners, expected_corners) << name;
  std::istringstream colors(attribute("color"));
  std::string word;
  std::size_t channels = 0;
  while (colors >> word) ++channels;
  EXPECT_EQ(channels, 3 * mesh.polygons.size()) << name;
}

/// The intersection of convex solids is convex: every face looks away from
/// the mean of the face centres, as plain outward orientation gives.
void check_convex_orientation(csg_t const& mesh, std::string const& name) {
  if (mesh.polygons.empty()) return;
  vector_t m;
  for (auto const& p : mesh.polygons) m = m + centroid(p);
  m = m * (1.0 / static_cast<double>(mesh.polygons.size()));
  std::size_t inward = 0;
  for (auto const& p : mesh.polygons) {
    double const area = [&] {
      double sum = 0;
      for (std::size_t k = 1; k + 1 < p.vertices.size(); ++k) {
        vector_t const n = cross(p.vertices[k].pos - p.vertices[0].pos, p.vertices[k + 1].pos - p.vertices[0].pos);
        sum += std::sqrt(dot(n, n)) / 2;
      }
      return sum;
    }();
    if (area > 1e-9 && dot(p.plane.normal, m - centroid(p)) > 1e-12) ++inward;
  }
  EXPECT_EQ(inward, 0u) << name;
}

void check_identities(csg_t const& a, csg_t const& b, std::string const& name, bool convex) {
  csg_t const u = csg_union(a, b), d = a - b, i = a * b;
  if (convex) check_convex_orientation(i, name);
  for (auto const* r : {&u, &d, &i}) check_x3d(*r, name);
  double const va = volume(a), vb = volume(b);
  double const scale = va + vb;
  EXPECT_NEAR(volume(d) + volume(i), va, 1e-9 * scale) << name;
  EXPECT_NEAR(volume(u) + volume(i), va + vb, 1e-9 * scale) << name;
  EXPECT_GE(volume(i), -1e-12 * scale) << name;
}

TEST(RandomPairs, VolumesAddUpAndTextIndicesStayInRange) {
  for (std::uint64_t seed = 1; seed <= 60; ++seed) {
    random_shapes gen(seed);
    csg_t const a = gen.shape(), b = gen.shape(), c = gen.shape();
    std::string const name = "seed " + std::to_string(seed);
    check_identities(a, b, name, true);
    // A difference is a concave operand for the next round.
    check_identities(a - b, c, name + " nested", false);
  }
}

} // namespace
