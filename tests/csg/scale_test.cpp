// Planes, areas and booleans of meshes from the tiniest to the largest
// doubles: no result may depend on a square or a sum overflowing.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "mesh_fixtures.hpp"

namespace {

using namespace kestro::scattering::csg;
using namespace kestro::scattering::csg::testing;

/// The mesh with every corner scaled by `s`.
csg_t scaled(csg_t const& mesh, double s) {
  std::vector<polygon_t> out;
  for (polygon_t const& p : mesh.polygons) {
    std::vector<vertex_t> v;
    for (vertex_t const& c : p.vertices) v.emplace_back(c.pos * s);
    out.emplace_back(std::move(v), p.color);
  }
  return csg_t(std::move(out));
}

bool all_finite(csg_t const& mesh) {
  for (polygon_t const& p : mesh.polygons)
    for (vertex_t const& c : p.vertices)
      if (!std::isfinite(c.pos.x) || !std::isfinite(c.pos.y) || !std::isfinite(c.pos.z)) return false;
  return true;
}

TEST(Scale, PlanesAndAreasDoNotDependOnTheExponent) {
  // Scaling by a power of two is exact, so a polygon's plane normal must keep
  // its bits at every scale; w and the corners scale with it.
  polygon_t const tilted = poly({{0.3, -0.7, 0.1}, {0.9, 0.2, -0.4}, {-0.5, 0.6, 0.8}});
  polygon_t const straddling = poly({{-1, -1, 0.25}, {1, -1, -0.5}, {0, 1, 0}});  // corners of both signs
  polygon_t const sliver = poly({{0, 0, 0}, {1, 0, 0}, {1, 1e-14, 0}});
  for (int exponent : {-1000, -600, -150, 0, 250, 260, 511, 600, 1000, 1023}) {
    SCOPED_TRACE("2^" + std::to_string(exponent));
    double const s = std::ldexp(1.0, exponent);
    for (polygon_t const* p : {&tilted, &straddling}) {
      polygon_t const big = poly({p->vertices[0].pos * s, p->vertices[1].pos * s, p->vertices[2].pos * s});
      EXPECT_EQ(big.plane.normal.x, p->plane.normal.x);
      EXPECT_EQ(big.plane.normal.y, p->plane.normal.y);
      EXPECT_EQ(big.plane.normal.z, p->plane.normal.z);
      EXPECT_EQ(big.plane.w, p->plane.w * s);
      EXPECT_TRUE(has_area(big));
    }
    EXPECT_FALSE(has_area(poly({sliver.vertices[0].pos * s, sliver.vertices[1].pos * s, sliver.vertices[2].pos * s})));
  }
  // Corners of opposite sign near the largest double: the edges between them
  // are longer than a double holds.
  double const m = 1.7e308;
  polygon_t const widest = poly({{-m, -m, 0}, {m, -m, 0}, {0, m, 0}});
  EXPECT_EQ(widest.plane.normal.z, 1);
  EXPECT_EQ(widest.plane.w, 0);
  EXPECT_TRUE(has_area(widest));
}

TEST(Scale, BooleansKeepTheirVolumeAtEveryScale) {
  // A turned cube and a cube shifted by half its side, about the size of 1;
  // the same meshes scaled must give the same volumes relative to the scale
  // cubed, and no corner that is not finite.
  kestro::scattering::geometry::pose_t turn;
  turn.yaw = 30;
  turn.pitch = 20;
  csg_t const a = posed(box({-0.5, -0.5, -0.5}, {0.5, 0.5, 0.5}), turn);
  csg_t const b = box({0, 0, 0}, {1, 1, 1});
  csg_t const c = sphere({0.5, 0, 0}, 0.5, 12, 6);
  struct operation {
    char const* name;
    csg_t (*run)(csg_t const&, csg_t const&);
    csg_t const* second;
  } const operations[] = {
      {"a - b", [](csg_t const& x, csg_t const& y) { return x - y; }, &b},
      {"a * b", [](csg_t const& x, csg_t const& y) { return x * y; }, &b},
      {"a + b", [](csg_t const& x, csg_t const& y) { return csg_union(x, y); }, &b},
      {"a - sphere", [](csg_t const& x, csg_t const& y) { return x - y; }, &c},
  };
  for (operation const& op : operations) {
    double const expected = volume(op.run(a, *op.second));
    ASSERT_GT(expected, 0.1) << op.name;
    for (double s : {1e-3, 1e6, 1e10, 1e40, 1e77, 1e78, 1e154, 1e200, 1e300, 1.7e308}) {
      SCOPED_TRACE(std::string(op.name) + " at " + std::to_string(std::log10(s)));
      csg_t const r = op.run(scaled(a, s), scaled(*op.second, s));
      EXPECT_TRUE(all_finite(r));
      EXPECT_NEAR(volume(scaled(r, 1 / s)), expected, 1e-6);
    }
  }
}

TEST(Scale, SmallBodiesBesideFarLargerOnesKeepTheirShape) {
  // The small body's own faces lie closer together than the band of
  // operands reaching 1e12; its tree must still keep them apart, or the body
  // acts as the half-space behind one of its faces.
  csg_t const cube = box({-0.5, -0.5, -0.5}, {0.5, 0.5, 0.5});
  struct row {
    char const* name;
    csg_t (*run)(csg_t const&, csg_t const&);
    csg_t const* first;
    csg_t const* second;
    double expected;  // volume, relative to `scale`
    double scale;
  };
  for (double reach : {2e12, 1e20}) {
    SCOPED_TRACE("box reaching " + std::to_string(reach));
    csg_t const big = box({-reach, -reach, -reach}, {reach, reach, reach});
    double const big_volume = 8 * reach * reach * reach;
    row const rows[] = {
        {"big * cube", [](csg_t const& x, csg_t const& y) { return x * y; }, &big, &cube, 1, 1},
        {"cube * big", [](csg_t const& x, csg_t const& y) { return x * y; }, &cube, &big, 1, 1},
        {"cube - big", [](csg_t const& x, csg_t const& y) { return x - y; }, &cube, &big, 0, 1},
        {"big + cube", [](csg_t const& x, csg_t const& y) { return csg_union(x, y); }, &big, &cube, 1, big_volume},
        {"big - cube", [](csg_t const& x, csg_t const& y) { return x - y; }, &big, &cube, 1, big_volume},
    };
    for (row const& r : rows) {
      SCOPED_TRACE(r.name);
      csg_t const result = r.run(*r.first, *r.second);
      EXPECT_NEAR(volume(result) / r.scale, r.expected, 1e-9);
      if (r.expected == 0) {
        EXPECT_TRUE(result.polygons.empty());
      }
    }
  }

  // A crescent between two spheres 1e-8 apart, cut by a box around it: the
  // crescent's walls taper below any band, but the box may not turn it into
  // a region the size of the box.
  csg_t const crescent = sphere({}, 100, 16, 8) - sphere({1e-8, 0, 0}, 100, 16, 8);
  double const crescent_volume = volume(crescent);
  ASSERT_GT(crescent_volume, 0);
  csg_t const container = box({-500, -500, -500}, {500, 500, 500});
  EXPECT_LT(volume(container * crescent), 2 * crescent_volume);
  EXPECT_GT(volume(csg_union(container, crescent)), 1e9 * (1 - 1e-12));
}

} // namespace
