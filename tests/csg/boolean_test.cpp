// Union, difference and intersection, checked by properties of the results:
// volumes, where the surviving polygons lie, which way they face, colours.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "mesh_fixtures.hpp"

namespace {

using namespace kestro::scattering::csg;
using namespace kestro::scattering::csg::testing;

// Combines cubes, spheres, boxes and a prism with csg_union, - and *, and measures the resulting
// meshes instead of comparing them with stored ones. The main measure is a signed volume: faces
// that point into the solid subtract, so a cavity lowers it and a wholly flipped mesh falls below
// zero. A loop over an empty result would pass without checking anything, so several tests first
// demand polygons or count what they examined. The last test replays the three operations as
// explicit bsp_node_t steps and demands equal output, so a change in cutting order or arithmetic
// shows there.
double relative_error(double got, double want) { return std::abs(got - want) / std::abs(want); }

/// The polygon's normal points away from `centre` (out of a solid around it).
bool faces_away_from(polygon_t const& p, vector_t const& centre) {
  // centre - centroid points inward, so an outward normal gives a negative product. Top of the
  // unit cube: (0,0,1) . (0,0,-0.5) = -0.5. A centre in the polygon's own plane gives 0 and counts
  // as not facing away.
  return dot(p.plane.normal, centre - centroid(p)) < 0;
}

TEST(Boolean, OverlappingCubesHaveTheExpectedVolumes) {
  csg_t const a = unit_cube(), b = unit_cube({0.5, 0.25, 0.125});
  // The cubes share [0.5,1] x [0.25,1] x [0.125,1], which is 0.328125. The three offsets differ
  // and are exact in binary, so no faces are coplanar and the tolerance can stay at 1e-12.
  double const overlap = 0.5 * 0.75 * 0.875;
  EXPECT_NEAR(volume(csg_union(a, b)), 2 - overlap, 1e-12);
  EXPECT_NEAR(volume(a - b), 1 - overlap, 1e-12);
  EXPECT_NEAR(volume(b - a), 1 - overlap, 1e-12);
  EXPECT_NEAR(volume(a * b), overlap, 1e-12);
}

TEST(Boolean, UnionKeepsNoPolygonInsideTheOtherCube) {
  // The first offset leaves the y and z faces of both cubes in common planes; the other two have
  // no coplanar faces.
  for (vector_t const& offset : {vector_t(0.5, 0, 0), vector_t(0.5, 0.5, 0.5), vector_t(-0.3, 0.2, 0.7)}) {
    csg_t const u = csg_union(unit_cube(), unit_cube(offset));
    ASSERT_FALSE(u.polygons.empty());
    for (auto const& p : u.polygons) {
      vector_t const c = centroid(p);
      // The centroid decides, because corners of a correctly cut piece may lie on the other cube's
      // surface. A shared coplanar face has its centroid on the boundary and passes.
      EXPECT_FALSE(strictly_inside(c, {0, 0, 0}, {1, 1, 1}));
      EXPECT_FALSE(strictly_inside(c, offset, offset + vector_t(1, 1, 1)));
    }
    EXPECT_GT(volume(u), 1.0);
  }
}

TEST(Boolean, SphereVolumeIdentities) {
  csg_t const a = sphere({0, 0, 0}, 1, 24, 12, red), b = sphere({0.5, 0.5, 0.5}, 1, 24, 12, blue);
  double const va = volume(a), vb = volume(b);
  double const vu = volume(csg_union(a, b)), vd = volume(a - b), vi = volume(a * b);
  // Without a real overlap the identities below would hold trivially: vi = 0 gives vd = va and vu
  // = va + vb with nothing cut.
  EXPECT_GT(vi, 0.3);
  EXPECT_LT(relative_error(vd + vi, va), 1e-9);
  EXPECT_LT(relative_error(vu + vi, va + vb), 1e-9);
  EXPECT_LT(relative_error(volume(b - a) + vi, vb), 1e-9);
}

/// True when every corner of `p` lies in the plane of some polygon of `mesh`.
bool lies_on_surface_of(polygon_t const& p, csg_t const& mesh) {
  for (auto const& q : mesh.polygons) {
    bool all = true;
    // The plane of q is unbounded, so p may lie beside q itself. The limit is ten times the 1e-10
    // band in which splitting treats a corner as on the plane.
    for (auto const& v : p.vertices) all = all && std::abs(dot(q.plane.normal, v.pos) - q.plane.w) < 1e-9;
    if (all) return true;
  }
  return false;
}

TEST(Boolean, PolygonsKeepTheColourOfTheirBody) {
  csg_t const a = sphere({0, 0, 0}, 1, 16, 8, red), b = sphere({0.6, 0.1, 0}, 1, 16, 8, blue);
  for (auto const& [name, result] : {std::pair{"union", csg_union(a, b)}, std::pair{"difference", a - b},
                                     std::pair{"intersection", a * b}}) {
    ASSERT_FALSE(result.polygons.empty()) << name;
    int checked = 0;
    for (auto const& p : result.polygons) {
      bool const on_a = lies_on_surface_of(p, a), on_b = lies_on_surface_of(p, b);
      // A piece in a plane of both spheres, or of neither, does not reveal its origin and is
      // skipped; the count after the loop keeps the skipping from emptying the test.
      if (on_a == on_b) continue;
      ++checked;
      // Holds for the difference too: the hollow left by b is made of b's polygons turned around,
      // and they stay blue.
      EXPECT_EQ(p.color.r, on_a ? 1.0f : 0.0f) << name;
      EXPECT_EQ(p.color.b, on_a ? 0.0f : 1.0f) << name;
    }
    EXPECT_GT(checked, 50) << name;
  }
}

TEST(Boolean, DisjointOperands) {
  csg_t const a = unit_cube(), b = unit_cube({3, 0, 0});
  csg_t const u = csg_union(a, b);
  // No plane of one cube passes through the interior of the other, so nothing is cut and 6 + 6
  // whole faces remain.
  ASSERT_EQ(u.polygons.size(), 12u);
  // Every face looks out of its own cube, also the two that face each other.
  for (auto const& p : u.polygons) {
    vector_t const own = centroid(p).x < 2 ? vector_t(0.5, 0.5, 0.5) : vector_t(3.5, 0.5, 0.5);
    EXPECT_TRUE(faces_away_from(p, own));
  }
  EXPECT_NEAR(volume(u), 2, 1e-12);
  EXPECT_TRUE((a * b).polygons.empty());
  csg_t const d = a - b;
  ASSERT_EQ(d.polygons.size(), 6u);
  for (auto const& p : d.polygons) EXPECT_TRUE(faces_away_from(p, {0.5, 0.5, 0.5}));
}

TEST(Boolean, CavityWallsFaceIntoTheCavity) {
  csg_t const d = unit_cube() - box({0.25, 0.25, 0.25}, {0.75, 0.75, 0.75});
  int walls = 0;
  for (auto const& p : d.polygons) {
    // Wall centroids such as (0.25, 0.5, 0.5) lie 0.25 deep and those of the outer faces lie at
    // depth 0, so the margin of 0.1 separates them clearly.
    if (strictly_inside(centroid(p), {0, 0, 0}, {1, 1, 1}, 0.1)) {
      ++walls;
      EXPECT_FALSE(faces_away_from(p, {0.5, 0.5, 0.5}));  // into the hole, towards its centre
    } else {
      EXPECT_TRUE(faces_away_from(p, {0.5, 0.5, 0.5}));
    }
  }
  EXPECT_EQ(walls, 6);
  EXPECT_NEAR(volume(d), 1 - 0.125, 1e-12);
}

// The rod runs from z = -2 to 2 and the box from -1 to 1, so the hole is open at both ends and no
// rod cap survives.
TEST(Boolean, BoreWallsFaceIntoTheBore) {
  // A hexagonal rod along z through the middle of a box.
  csg_t const d = box({-1, -1, -1}, {1, 1, 1}) - prism(0.4, -2, 2, 6);
  int walls = 0;
  for (auto const& p : d.polygons) {
    vector_t const c = centroid(p);
    // Selects the bore walls: pieces of the box's top and bottom have a normal along z, and its
    // side faces lie at least 1 from the axis.
    if (std::hypot(c.x, c.y) < 0.5 && std::abs(p.plane.normal.z) < 1e-9) {
      ++walls;
      vector_t const axis_point(0, 0, c.z);
      EXPECT_LT(dot(p.plane.normal, c - axis_point), 0) << "wall at " << c.x << ", " << c.y;
    }
  }
  EXPECT_GE(walls, 6);
  // Area of a regular hexagon with circumradius 0.4, about 0.4157. Just 2 of the rod's 4 units of
  // length are inside the box, which leaves about 7.1686.
  double const hexagon = 1.5 * std::sqrt(3.0) * 0.4 * 0.4;
  EXPECT_NEAR(volume(d), 8 - 2 * hexagon, 1e-12);
}

TEST(Boolean, ComplementOperands) {
  // A complement faces inward: it stands for everything outside its operand.
  csg_t const a = unit_cube(), b = unit_cube({0.5, 0.5, 0});
  csg_t complement_b = b;
  for (auto& p : complement_b.polygons) p.flip();
  EXPECT_NEAR(volume(a * complement_b), volume(a - b), 1e-12);
  EXPECT_NEAR(volume(a * complement_b), 0.75, 1e-12);
  // Union of two complements is the complement of the intersection: an
  // unbounded set, whose faces point into the intersection.
  csg_t complement_a = a;
  for (auto& p : complement_a.polygons) p.flip();
  // The cubes overlap in 0.5 * 0.5 * 1 = 0.25. The negative sign is the correct answer for inward
  // faces, so a step that turned all results outward would break this.
  EXPECT_NEAR(volume(csg_union(complement_a, complement_b)), -0.25, 1e-12);
  // a ∪ ¬b is the complement of b - a, whose volume is 1 - 0.25 = 0.75.
  EXPECT_NEAR(volume(csg_union(a, complement_b)), -0.75, 1e-12);
  // Empty operands follow set algebra beside complements too.
  csg_t const empty;
  EXPECT_NEAR(volume(complement_a - empty), -1, 1e-12);
  EXPECT_NEAR(volume(csg_union(empty, complement_a)), -1, 1e-12);
  EXPECT_TRUE((empty - complement_a).polygons.empty());
  EXPECT_TRUE((complement_a * empty).polygons.empty());
  // Intersections with complements nested: c ∩ (¬a ∩ ¬b) = c − (a ∪ b).
  csg_t const c = box({-2, -2, -2}, {4, 4, 4});
  EXPECT_NEAR(volume(c * (complement_a * complement_b)), volume(c - csg_union(a, b)), 1e-9);
  // The box has side 6, hence 216, and the union of the two cubes is 1 + 1 - 0.25 = 1.75.
  EXPECT_NEAR(volume(c * (complement_a * complement_b)), 216 - 1.75, 1e-9);
}

TEST(Boolean, EnclosedBodyLeavesNothing) {
  csg_t const small = unit_cube({0.25, 0.25, 0.25}), large = box({-1, -1, -1}, {3, 3, 3});
  EXPECT_TRUE((small - large).polygons.empty());
  EXPECT_NEAR(volume(small * large), 1, 1e-12);
  EXPECT_NEAR(volume(csg_union(small, large)), 64, 1e-12);
}

TEST(Boolean, EmptyOperandsFollowSetAlgebra) {
  csg_t const a = unit_cube(), none;
  struct Case {
    char const* name;
    std::function<csg_t()> op;
    std::size_t polygons;
    double volume;
  };
  Case const cases[] = {
      {"A + 0", [&] { return csg_union(a, none); }, 6, 1},
      {"0 + A", [&] { return csg_union(none, a); }, 6, 1},
      {"A - 0", [&] { return a - none; }, 6, 1},
      {"0 - A", [&] { return none - a; }, 0, 0},
      {"A * 0", [&] { return a * none; }, 0, 0},
      {"0 * A", [&] { return none * a; }, 0, 0},
      {"0 + 0", [&] { return csg_union(none, none); }, 0, 0},
      {"0 - 0", [&] { return none - none; }, 0, 0},
      {"0 * 0", [&] { return none * none; }, 0, 0},
  };
  for (auto const& c : cases) {
    csg_t const r = c.op();
    EXPECT_EQ(r.polygons.size(), c.polygons) << c.name;
    EXPECT_NEAR(volume(r), c.volume, 1e-12) << c.name;
  }
  // An empty result of a nested operation behaves the same way.
  csg_t const far = unit_cube({5, 5, 5});
  // Here the empty operand comes out of an intersection instead of a default-constructed mesh.
  EXPECT_NEAR(volume(csg_union(a * far, far)), 1, 1e-12);
  EXPECT_TRUE(((a * far) - a).polygons.empty());
}

TEST(Boolean, OperandsAreNotChanged) {
  csg_t const a = sphere({0, 0, 0}, 1, 12, 6), b = sphere({0.5, 0, 0}, 1, 12, 6);
  csg_t const a0 = a, b0 = b;
  (void)csg_union(a, b);
  (void)(a - b);
  (void)(a * b);
  auto same = [](csg_t const& x, csg_t const& y) {
    if (x.polygons.size() != y.polygons.size()) return false;
    for (std::size_t i = 0; i < x.polygons.size(); ++i) {
      auto const &p = x.polygons[i], &q = y.polygons[i];
      if (p.vertices.size() != q.vertices.size() || p.plane.w != q.plane.w) return false;
      for (std::size_t j = 0; j < p.vertices.size(); ++j)
        if (p.vertices[j].pos.x != q.vertices[j].pos.x || p.vertices[j].normal.y != q.vertices[j].normal.y)
          return false;
    }
    return true;
  };
  EXPECT_TRUE(same(a, a0));
  EXPECT_TRUE(same(b, b0));
}

TEST(Boolean, NonNumberCornersGiveADefinedResult) {
  double const nan = std::nan("");
  csg_t bad = unit_cube({0.5, 0.5, 0.5});
  // Changing a corner after construction leaves the stored plane finite, so the first round tests
  // bad corners beside good planes.
  bad.polygons[1].vertices[2].pos.y = nan;
  bad.polygons[4].vertices[0].pos = vector_t(nan, nan, nan);
  csg_t const a = unit_cube();
  for (int round = 0; round < 2; ++round) {
    csg_t const u = csg_union(a, bad), d = a - bad, i = a * bad, e = bad - a;
    for (csg_t const* r : {&u, &d, &i, &e})
      for (auto const& p : r->polygons) EXPECT_GE(p.vertices.size(), 3u);
    // A plane that is not a number (the whole first face) as well.
    bad.polygons[0].vertices[0].pos = vector_t(nan, 0, 0);
    // Constructing the polygon again derives its plane from the bad corner; the second round then
    // meets a plane that is not a number.
    bad.polygons[0] = polygon_t(bad.polygons[0].vertices, blue);
  }
}

TEST(Boolean, PolygonsStrippedOfCornersAfterConstructionDoNotCrash) {
  // The members are public: a caller may leave a polygon with too few corners.
  csg_t odd = unit_cube({0.5, 0.5, 0.5});
  // The constructor rejects fewer than three corners, so such polygons can be made only by
  // shrinking the list afterwards.
  odd.polygons[2].vertices.clear();
  odd.polygons[3].vertices.resize(2);
  csg_t const a = unit_cube();
  for (csg_t const& r : {csg_union(a, odd), a - odd, a * odd, odd - a, csg_union(odd, a)})
    EXPECT_LE(r.polygons.size(), 64u);
}

/// The step orders run through the public tree operations.
csg_t union_by_tree_steps(csg_t const& a, csg_t const& b) {
  bsp_node_t ta(a.polygons), tb(b.polygons);
  ta.clipTo(tb);
  tb.clipTo(ta);
  // The two clips above leave faces that coincide and face the same way in both trees. Inverted,
  // b's copies face into a, and clipping drops those; the second invert restores the rest. Without
  // this pass a shared face would appear twice.
  tb.invert();
  tb.clipTo(ta);
  tb.invert();
  ta.build(tb.allPolygons());
  csg_t r(ta.allPolygons());
  r.ensureOutwardNormals();
  return r;
}
// Uses A - B = ¬(¬A ∪ B): the union steps run unchanged between two inversions of ta. The last one
// also turns b's remaining polygons, so they face into the hollow.
csg_t difference_by_tree_steps(csg_t const& a, csg_t const& b) {
  bsp_node_t ta(a.polygons), tb(b.polygons);
  ta.invert();
  ta.clipTo(tb);
  tb.clipTo(ta);
  tb.invert();
  tb.clipTo(ta);
  tb.invert();
  ta.build(tb.allPolygons());
  ta.invert();
  csg_t r(ta.allPolygons());
  r.ensureOutwardNormals();
  return r;
}
// Uses A ∩ B = ¬(¬A ∪ ¬B). Polygons of b outside a go first, then those of a outside b. tb stays
// inverted when it is merged, so the single final invert of ta restores both bodies.
csg_t intersection_by_tree_steps(csg_t const& a, csg_t const& b) {
  bsp_node_t ta(a.polygons), tb(b.polygons);
  ta.invert();
  tb.clipTo(ta);
  tb.invert();
  ta.clipTo(tb);
  tb.clipTo(ta);
  ta.build(tb.allPolygons());
  ta.invert();
  csg_t r(ta.allPolygons());
  r.ensureOutwardNormals();
  return r;
}

// Order counts and there is no tolerance. The comparison is by value: 0 equals -0, while a value
// that is not a number equals nothing.
bool bitwise_equal(csg_t const& x, csg_t const& y) {
  if (x.polygons.size() != y.polygons.size()) return false;
  for (std::size_t i = 0; i < x.polygons.size(); ++i) {
    auto const &p = x.polygons[i], &q = y.polygons[i];
    if (p.vertices.size() != q.vertices.size() || p.plane.w != q.plane.w || p.plane.normal.z != q.plane.normal.z ||
        p.color.g != q.color.g)
      return false;
    for (std::size_t j = 0; j < p.vertices.size(); ++j) {
      auto const &u = p.vertices[j], &v = q.vertices[j];
      if (u.pos.x != v.pos.x || u.pos.y != v.pos.y || u.pos.z != v.pos.z || u.normal.x != v.normal.x ||
          u.has_normal != v.has_normal)
        return false;
    }
  }
  return true;
}

TEST(Boolean, OperationsFollowTheTreeStepOrdersExactly) {
  // The operations run on their own tree representation; polygon for polygon,
  // in order, they must give what the step orders give on bsp_node_t.
  csg_t const a = sphere({0, 0, 0}, 1, 16, 8, red), b = sphere({0.5, 0.5, 0.5}, 1, 16, 8, blue);
  // This operand is itself a union result, so its polygons have already been cut before they are
  // cut again.
  csg_t const c = csg_union(unit_cube({-0.5, -0.5, -0.5}), sphere({0.7, 0, 0}, 0.6, 12, 6));
  // Both orders are run because the difference is not symmetric and the order of the output
  // polygons depends on which tree receives the other's.
  for (auto const& [x, y] : {std::pair{&a, &b}, std::pair{&b, &a}, std::pair{&c, &a}, std::pair{&a, &c}}) {
    EXPECT_TRUE(bitwise_equal(csg_union(*x, *y), union_by_tree_steps(*x, *y)));
    EXPECT_TRUE(bitwise_equal(*x - *y, difference_by_tree_steps(*x, *y)));
    EXPECT_TRUE(bitwise_equal(*x * *y, intersection_by_tree_steps(*x, *y)));
  }
}

} // namespace
