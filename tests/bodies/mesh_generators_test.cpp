// Mesh generators of the sphere, cylinder, cone and explicit-mesh bodies:
// polygon and welded point counts, exact corners, outward orientation, pose
// and the refusals (absurd counts, short faces, bad indices).
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bodies/body_fixtures.hpp"
#include "core/errors.hpp"
#include "scattering/bodies/mesh_generators.hpp"

namespace kestro::bodies_test {
namespace {

using geo::pose_t;

constexpr double pi = 3.141592653589793;

/// Every polygon's plane faces away from `inside`, a point inside the convex
/// body, and no plane is degenerate.
void expect_outward(csg_t const& m, vector_t const& inside) {
  for (std::size_t i = 0; i < m.polygons.size(); ++i) {
    polygon_t const& p = m.polygons[i];
    // A polygon without area can give a normal that is not finite. The assertion leaves this
    // helper only; the calling test goes on.
    ASSERT_TRUE(std::isfinite(p.plane.normal.x) && std::isfinite(p.plane.normal.y) &&
                std::isfinite(p.plane.normal.z))
        << "polygon " << i;
    // From a point inside a convex body, the vector to a face's centroid has a positive component
    // along the outward normal. For a body that is not convex this check would not hold.
    EXPECT_GT(dot(p.plane.normal, centroid(p) - inside), 0.0) << "polygon " << i;
  }
}

TEST(SphereMesh, SixteenByEightHas224TrianglesAnd114PointsFacingOut) {
  csg_t const m = geo::sphere_mesh(1.0, vector_t(), 16, 8, "FFFFFF");
  // The two polar stacks give one triangle per slice and the six between them two: 2*16 + 6*2*16 =
  // 224.
  ASSERT_EQ(m.polygons.size(), 224u);
  EXPECT_EQ(welded_points(m), 114u);  // 16 rings of 7 corners and the two poles
  for (polygon_t const& p : m.polygons) {
    ASSERT_EQ(p.vertices.size(), 3u);
    for (auto const& v : p.vertices) {
      EXPECT_TRUE(v.has_normal);
      // On a unit sphere around the origin, the outward normal at a point equals its position.
      EXPECT_TRUE(near(v.normal, v.pos));
    }
  }
  expect_outward(m, vector_t());

  // One angle serves both directions, as pi / 8 is a stack step and 2 pi / 16 a slice step. The
  // poles lie on the y axis, and the first triangle goes from the pole to slice 1 and back to
  // slice 0, which makes it face out.
  double const s = std::sin(pi / 8), c = std::cos(pi / 8);
  polygon_t const& first = m.polygons.front();
  EXPECT_TRUE(near(first.vertices[0].pos, vector_t(0, 1, 0)));
  EXPECT_TRUE(near(first.vertices[1].pos, vector_t(s * c, c, s * s)));
  EXPECT_TRUE(near(first.vertices[2].pos, vector_t(s, c, 0)));
  EXPECT_FLOAT_EQ(first.color.r, 1.0f);
}

TEST(SphereMesh, TriangleCountIsTwoSlicesTimesStacksLessOne) {
  for (auto [slices, stacks] : {std::pair{5, 5}, {7, 2}, {3, 12}}) {
    csg_t const m = geo::sphere_mesh(2.0, vector_t(), slices, stacks, "");
    // For 7 slices and 2 stacks this gives 14: both stacks are polar, so there is no ring of
    // quadrilaterals to split.
    EXPECT_EQ(m.polygons.size(), static_cast<std::size_t>(2 * slices * (stacks - 1))) << slices << "x" << stacks;
    expect_outward(m, vector_t());
  }
}

TEST(SphereMesh, CentreShiftsPositionsAndKeepsNormals) {
  csg_t const at_origin = geo::sphere_mesh(1.5, vector_t(), 8, 5, "FFFFFF");
  csg_t const shifted = geo::sphere_mesh(1.5, vector_t(1, 2, 3), 8, 5, "FFFFFF");
  ASSERT_EQ(at_origin.polygons.size(), shifted.polygons.size());
  for (std::size_t i = 0; i < shifted.polygons.size(); ++i)
    for (std::size_t k = 0; k < 3; ++k) {
      auto const& a = at_origin.polygons[i].vertices[k];
      auto const& b = shifted.polygons[i].vertices[k];
      EXPECT_TRUE(near(b.pos, a.pos + vector_t(1, 2, 3)));
      // Normals must be equal to the last bit, since the centre plays no part in them, while
      // adding it to the positions may round.
      EXPECT_TRUE(near(b.normal, a.normal, 0.0));
    }
}

TEST(SphereMesh, EveryEdgeMeetsItsTwinExactlyAtEveryRadius) {
  // The seam is where rounding of the slice angles would show: at a large
  // radius a gap of 1e-16 in the angle is far beyond any weld.
  for (double radius : {1.0, 1e6, 1e12}) {
    csg_t const m = geo::sphere_mesh(radius, vector_t(), 16, 8, "");
    using point = std::array<double, 3>;
    // Edges are directed and keyed by their exact coordinates, so corners that differ in the last
    // bit count as different points.
    std::map<std::pair<point, point>, int> edges;
    for (polygon_t const& p : m.polygons)
      for (std::size_t k = 0; k < p.vertices.size(); ++k) {
        vector_t const& a = p.vertices[k].pos;
        vector_t const& b = p.vertices[(k + 1) % p.vertices.size()].pos;
        // The modulo joins the last corner back to the first.
        ++edges[{point{a.x, a.y, a.z}, point{b.x, b.y, b.z}}];
      }
    // In a closed surface facing out, two neighbours run along their common edge in opposite
    // directions, so an edge from A to B needs one from B to A. At radius 1e12 an angle error of
    // 1e-16 would already move a corner by about 1e-4 and leave edges without a twin.
    std::size_t without_twin = 0;
    for (auto const& [edge, count] : edges)
      if (!edges.count({edge.second, edge.first})) ++without_twin;
    EXPECT_EQ(without_twin, 0u) << "radius " << radius;
  }
}

TEST(CylinderMesh, SixteenSlicesHave48PolygonsAnd34PointsFacingOut) {
  csg_t const m = geo::cylinder_mesh(1.0, 2.0, pose_t{}, 16, "FFFFFF");
  // Each slice gives three polygons: a bottom triangle, a side quadrilateral and a top triangle.
  ASSERT_EQ(m.polygons.size(), 48u);
  EXPECT_EQ(welded_points(m), 34u);  // two rings of 16 and the two cap centres
  expect_outward(m, vector_t());

  // The third corner of a bottom triangle is the cap centre. A height of 2 puts the caps at z = -1
  // and z = 1.
  auto const& bottom = m.polygons[0].vertices[2];
  EXPECT_TRUE(near(bottom.pos, vector_t(0, 0, -1)));
  EXPECT_TRUE(near(bottom.normal, vector_t(0, 0, -1)));

  double const step = 2 * pi / 16;
  auto const& side = m.polygons[1].vertices;
  ASSERT_EQ(side.size(), 4u);
  EXPECT_TRUE(near(side[0].pos, vector_t(std::cos(step), std::sin(step), 1)));
  EXPECT_TRUE(near(side[1].pos, vector_t(1, 0, 1)));
  EXPECT_TRUE(near(side[2].pos, vector_t(1, 0, -1)));
  EXPECT_TRUE(near(side[3].pos, vector_t(std::cos(step), std::sin(step), -1)));
  EXPECT_TRUE(near(side[1].normal, vector_t(1, 0, 0)));

  // The last slice closes exactly at angle 0, so its corner equals the first's.
  EXPECT_TRUE(near(m.polygons[45].vertices[0].pos, m.polygons[0].vertices[1].pos, 0.0));
}

TEST(CylinderMesh, PoseTurnsPositionsAndNormalsThenTranslates) {
  pose_t pose;
  pose.yaw = 90.0;
  csg_t const turned = geo::cylinder_mesh(1.0, 2.0, pose, 16, "FFFFFF");
  auto const& corner = turned.polygons[1].vertices[1];  // (1, 0, 1) before the turn
  // A yaw of 90 degrees takes (x, y) to (-y, x) and leaves z alone.
  EXPECT_TRUE(near(corner.pos, vector_t(0, 1, 1)));
  EXPECT_TRUE(near(corner.normal, vector_t(0, 1, 0)));

  pose.position = vector_t(5, -1, 2);
  csg_t const placed = geo::cylinder_mesh(1.0, 2.0, pose, 16, "FFFFFF");
  // The turned corner (0, 1, 1) plus (5, -1, 2) is (5, 0, 3). The normal is turned but not moved.
  EXPECT_TRUE(near(placed.polygons[1].vertices[1].pos, vector_t(5, 0, 3)));
  EXPECT_TRUE(near(placed.polygons[1].vertices[1].normal, vector_t(0, 1, 0)));
  expect_outward(placed, pose.position);
}

TEST(ConeMesh, RunsFromMinusHeightToPlusHeight) {
  // The height argument is half the full extent: 1 gives a cone from z = -1 to z = 1. Each slice
  // has a base triangle followed by a side triangle, so the even indices checked below are the
  // base.
  csg_t const m = geo::cone_mesh(1.0, 1.0, pose_t{}, 16, "FFFFFF");
  ASSERT_EQ(m.polygons.size(), 32u);
  EXPECT_EQ(welded_points(m), 18u);  // the base ring, its centre and the apex
  expect_outward(m, vector_t(0, 0, -0.5));

  for (std::size_t i = 0; i < m.polygons.size(); i += 2)
    for (auto const& v : m.polygons[i].vertices) EXPECT_DOUBLE_EQ(v.pos.z, -1.0);
  EXPECT_TRUE(near(m.polygons[1].vertices[1].pos, vector_t(0, 0, 1)));

  // The side rises 2 while the radius shrinks by 1, so its normal leans up by atan(1/2): 2/sqrt(5)
  // outward and 1/sqrt(5) along z.
  double const alpha = std::atan2(1.0, 2.0);
  double const step = 2 * pi / 16;
  EXPECT_TRUE(near(m.polygons[1].vertices[0].normal,
                   vector_t(std::cos(step) * std::cos(alpha), std::sin(step) * std::cos(alpha), std::sin(alpha))));
}

TEST(MeshGenerators, FewerThanOneSliceGivesAnEmptyMeshWithoutReadingTheColour) {
  for (int slices : {0, -7}) {
    EXPECT_TRUE(geo::sphere_mesh(1, vector_t(), slices, 8, "not a colour").polygons.empty());
    EXPECT_TRUE(geo::cylinder_mesh(1, 1, pose_t{}, slices, "not a colour").polygons.empty());
    EXPECT_TRUE(geo::cone_mesh(1, 1, pose_t{}, slices, "not a colour").polygons.empty());
  }
  // The same text with a valid slice count does throw, which shows that the empty meshes above
  // returned before the colour was parsed.
  EXPECT_THROW(geo::cone_mesh(1, 1, pose_t{}, 5, "not a colour"), std::invalid_argument);
}

TEST(MeshGenerators, AbsurdCountsFailAtOnceWithBadAlloc) {
  // This is the largest 32-bit int, so polygon counts such as 2 * huge * 7 do not fit in an int.
  // They have to be worked out in a wider type and refused before any polygon is made.
  constexpr int huge = 2147483647;
  EXPECT_THROW(geo::sphere_mesh(1, vector_t(), huge, 8, "FFFFFF"), std::bad_alloc);
  EXPECT_THROW(geo::sphere_mesh(1, vector_t(), 16, huge, "FFFFFF"), std::bad_alloc);
  EXPECT_THROW(geo::sphere_mesh(1, vector_t(), huge, huge, "FFFFFF"), std::bad_alloc);
  EXPECT_THROW(geo::cylinder_mesh(1, 1, pose_t{}, huge, "FFFFFF"), std::bad_alloc);
  EXPECT_THROW(geo::cone_mesh(1, 1, pose_t{}, huge, "FFFFFF"), std::bad_alloc);

  std::vector<polygon_t> polygons;
  // Each factor in turn is the largest 64-bit value, so a plain product with 3 would wrap around.
  // After both refusals the same vector must still accept a sensible request.
  EXPECT_THROW(geo::reserve_polygons(polygons, ~std::uint64_t{0}, 3), std::bad_alloc);
  EXPECT_THROW(geo::reserve_polygons(polygons, 3, ~std::uint64_t{0}), std::bad_alloc);
  geo::reserve_polygons(polygons, 100, 4);
  EXPECT_GE(polygons.capacity(), 100u);
}

TEST(ExplicitMesh, OnePolygonPerFaceInFaceOrderPlacedByThePose) {
  std::vector<vector_t> const points{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  pose_t pose;
  pose.position = vector_t(10, 0, 0);
  csg_t const m = geo::explicit_mesh(points, {{0, 2, 1}, {0, 1, 3}, {1, 2, 3}, {0, 3, 2}}, pose, "00FF00");
  ASSERT_EQ(m.polygons.size(), 4u);
  // The last face is {0, 3, 2}, so its second corner is point 3, (0, 0, 1), moved by 10 along x.
  EXPECT_TRUE(near(m.polygons[3].vertices[1].pos, vector_t(10, 0, 1)));
  for (polygon_t const& p : m.polygons) {
    EXPECT_FLOAT_EQ(p.color.g, 1.0f);
    for (auto const& v : p.vertices) EXPECT_FALSE(v.has_normal);
  }
  // Before the move this point is (0.2, 0.2, 0.2). Its coordinates add up to 0.6, less than 1, so
  // it lies inside the tetrahedron.
  expect_outward(m, vector_t(10.2, 0.2, 0.2));
  EXPECT_TRUE(geo::explicit_mesh(points, {}, pose, "bad").polygons.empty());
}

TEST(ExplicitMesh, RefusesShortFacesAndIndicesBeyondTheVertices) {
  std::vector<vector_t> const points{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  // The short face comes after a valid one, so every face has to be checked, not just the first.
  EXPECT_THAT([&] { geo::explicit_mesh(points, {{0, 1, 2}, {0, 1}}, pose_t{}, "FFFFFF"); },
              testing::ThrowsMessage<kestro_exc>(testing::StrEq("wrong number of vertices, expected >=3")));
  // With three points the last valid index is 2, so 3 is the first one to be refused.
  EXPECT_THAT([&] { geo::explicit_mesh(points, {{0, 1, 3}}, pose_t{}, "FFFFFF"); },
              testing::ThrowsMessage<kestro_exc>(testing::StrEq("face index out of range")));
}

/// A box of the given sides as an explicit mesh of six quadrilaterals, placed
/// by `pose`.
csg_t box_mesh(double wx, double wy, double wz, pose_t const& pose) {
  // The bits of `i` choose the signs: bit 0 for x, bit 1 for y, bit 2 for z. Vertex 5, binary 101,
  // lies at +x, -y, +z.
  std::vector<vector_t> points;
  for (int i = 0; i < 8; ++i)
    points.emplace_back((i & 1 ? 0.5 : -0.5) * wx, (i & 2 ? 0.5 : -0.5) * wy, (i & 4 ? 0.5 : -0.5) * wz);
  // The faces are z-, z+, y-, y+, x- and x+, each wound to face out.
  std::vector<std::vector<std::uint64_t>> const faces{{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                                                      {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  return geo::explicit_mesh(points, faces, pose, "FFFFFF");
}

TEST(ExplicitMesh, EnclosesAVolumeWhateverItsScaleOrAspectButNotWhenFlat) {
  pose_t tilted;
  tilted.pitch = 30;
  tilted.yaw = 20;
  pose_t far_tilted = tilted;
  far_tilted.position = vector_t(1e6, -1e6, 1e6);
  pose_t far;
  far.position = vector_t(1e6, 0, 0);
  // No fixed volume limit could sort these rows. The tiny cube encloses just 1e-9 and must count,
  // while the volume of the huge cube, 1e450, exceeds the range of a double. Near coordinates of
  // 1e6 doubles are about 1e-10 apart, so the corners of a turned flat box leave their plane by
  // rounding, and it must still count as flat.
  struct row {
    char const* name;
    double wx, wy, wz;
    pose_t pose;
    bool encloses;
  } const rows[] = {
      {"unit cube", 1, 1, 1, {}, true},
      {"needle a million long", 1e6, 1, 1, {}, true},
      {"needle a billion long", 1e9, 1, 1, tilted, true},
      {"wide thin plate", 1e6, 1e6, 1, {}, true},
      {"small cube far from the origin", 1, 1, 1, far, true},
      {"tiny cube", 1e-3, 1e-3, 1e-3, {}, true},
      {"huge cube", 1e150, 1e150, 1e150, {}, true},
      {"flat box", 2, 0, 2, {}, false},
      {"flat box turned", 2, 2, 0, tilted, false},
      {"flat box turned far from the origin", 2, 2, 0, far_tilted, false},
      {"thinner than the boolean tolerance", 1, 1, 1e-13, {}, false},
  };
  for (row const& r : rows) {
    csg_t const mesh = box_mesh(r.wx, r.wy, r.wz, r.pose);
    // A flat box still has its polygons, so a false answer below is about their shape and not
    // about a missing mesh.
    ASSERT_FALSE(mesh.polygons.empty()) << r.name;
    EXPECT_EQ(geo::encloses_volume(mesh), r.encloses) << r.name;
  }
  EXPECT_FALSE(geo::encloses_volume(csg_t()));
}

} // namespace
} // namespace kestro::bodies_test
