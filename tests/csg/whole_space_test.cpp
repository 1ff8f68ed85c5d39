// Meshes without polygons: the empty set and the whole space, as operands and
// as results of the boolean operations.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "mesh_fixtures.hpp"
#include "scattering/csg/x3d.hpp"

namespace {

using namespace kestro::scattering::csg;
using namespace kestro::scattering::csg::testing;

/// What a result is: the empty set, the whole space, or a mesh with polygons
/// of the given signed volume.
enum class kind { empty, whole, mesh };

// GoogleTest finds this operator through the namespace of `kind` and prints the names in a failed
// comparison.
std::ostream& operator<<(std::ostream& out, kind k) {
  return out << (k == kind::empty ? "empty" : k == kind::whole ? "whole space" : "mesh");
}

// Polygons are looked at before the flag, so the flag decides only for a mesh that has none.
kind kind_of(csg_t const& m) {
  if (!m.polygons.empty()) return kind::mesh;
  return m.whole_space ? kind::whole : kind::empty;
}

// The operation is stored, not its result, and runs inside check. The lambdas in the tables
// capture their meshes by reference, so a case must not outlive the test that built it.
struct Case {
  char const* name;
  std::function<csg_t()> op;
  kind want;
  double volume = 0.0;  // for kind::mesh
};

void check(Case const& c) {
  csg_t const r = c.op();
  EXPECT_EQ(kind_of(r), c.want) << c.name;
  // The volume is signed: a body turned inside out, such as the whole space minus a unit cube,
  // counts as -1. A result with polygons must also come back with the flag cleared.
  if (c.want == kind::mesh) {
    EXPECT_NEAR(volume(r), c.volume, 1e-9) << c.name;
    EXPECT_FALSE(r.whole_space) << c.name;
  }
}

// Works on its own copy, so the caller's mesh keeps its orientation. Unlike csg_complement it
// leaves the flag alone, so a mesh without polygons comes back unchanged.
csg_t flipped(csg_t m) {
  for (auto& p : m.polygons) p.flip();
  return m;
}

// Zero and minus zero compare equal here, which matters because flipping negates normals that have
// zero components.
bool same(vector_t const& u, vector_t const& v) { return u.x == v.x && u.y == v.y && u.z == v.z; }

/// Exact equality of corners, corner normals and planes, polygon by polygon.
bool same_polygons(csg_t const& x, csg_t const& y) {
  // The sizes are compared first so that the loop can index both lists. Order counts as well: the
  // same faces listed differently, or started at another corner, are not the same here. Colours
  // are not compared.
  if (x.polygons.size() != y.polygons.size()) return false;
  for (std::size_t i = 0; i < x.polygons.size(); ++i) {
    polygon_t const& p = x.polygons[i];
    polygon_t const& q = y.polygons[i];
    if (p.vertices.size() != q.vertices.size() || !same(p.plane.normal, q.plane.normal) || p.plane.w != q.plane.w)
      return false;
    // Corner normals are compared even where has_normal is false, so unused normals must agree
    // too.
    for (std::size_t j = 0; j < p.vertices.size(); ++j)
      if (!same(p.vertices[j].pos, q.vertices[j].pos) || !same(p.vertices[j].normal, q.vertices[j].normal) ||
          p.vertices[j].has_normal != q.vertices[j].has_normal)
        return false;
  }
  return true;
}

TEST(WholeSpace, ComplementSwapsEmptyAndWhole) {
  EXPECT_EQ(kind_of(csg_t()), kind::empty);
  EXPECT_EQ(kind_of(csg_complement(csg_t())), kind::whole);
  EXPECT_EQ(kind_of(csg_complement(csg_t::whole())), kind::empty);
  EXPECT_EQ(kind_of(csg_complement(csg_complement(csg_t()))), kind::empty);
  // A mesh with polygons has every polygon flipped and never the flag.
  csg_t const ball = sphere({0, 0, 0}, 1, 8, 4);
  // Flipping only reverses and negates, which loses no bits, so a second complement must give back
  // the ball exactly.
  csg_t const inverse = csg_complement(ball);
  EXPECT_FALSE(inverse.whole_space);
  EXPECT_TRUE(same_polygons(inverse, flipped(ball)));
  EXPECT_TRUE(same_polygons(csg_complement(inverse), ball));
}

TEST(WholeSpace, OperandsWithoutPolygonsFollowSetAlgebra) {
  csg_t const a = unit_cube(), not_a = flipped(a), none, all = csg_t::whole();
  // In the names, "-A" is the cube turned inside out, "all" the whole space and "0" the empty set.
  // "all - A" keeps everything outside the cube, bounded by the cube's faces turned round, hence
  // -1; "all - -A" is the cube again, hence 1.
  Case const cases[] = {
      {"A * all", [&] { return a * all; }, kind::mesh, 1},
      {"all * A", [&] { return all * a; }, kind::mesh, 1},
      {"-A * all", [&] { return not_a * all; }, kind::mesh, -1},
      {"A - all", [&] { return a - all; }, kind::empty},
      {"-A - all", [&] { return not_a - all; }, kind::empty},
      {"all - A", [&] { return all - a; }, kind::mesh, -1},
      {"all - -A", [&] { return all - not_a; }, kind::mesh, 1},
      {"A + all", [&] { return csg_union(a, all); }, kind::whole},
      {"all + -A", [&] { return csg_union(all, not_a); }, kind::whole},
      {"all + all", [&] { return csg_union(all, all); }, kind::whole},
      {"all * all", [&] { return all * all; }, kind::whole},
      {"all - all", [&] { return all - all; }, kind::empty},
      {"all - 0", [&] { return all - none; }, kind::whole},
      {"0 - all", [&] { return none - all; }, kind::empty},
      {"all * 0", [&] { return all * none; }, kind::empty},
      {"0 * all", [&] { return none * all; }, kind::empty},
      {"0 + all", [&] { return csg_union(none, all); }, kind::whole},
      {"all + 0", [&] { return csg_union(all, none); }, kind::whole},
      {"-A + 0", [&] { return csg_union(not_a, none); }, kind::mesh, -1},
      {"-A * 0", [&] { return not_a * none; }, kind::empty},
      {"0 - -A", [&] { return none - not_a; }, kind::empty},
  };
  for (auto const& c : cases) check(c);
  // The whole space minus a mesh is its complement, polygon for polygon.
  EXPECT_TRUE(same_polygons(all - a, csg_complement(a)));
}

TEST(WholeSpace, ResultsWithoutPolygonsHoldWhatTheFarPointsTell) {
  // A spans 0 to 1 in x and B spans 3 to 4, so they share no point. C holds both and has volume 10
  // cubed = 1000.
  csg_t const a = unit_cube(), b = unit_cube({3, 0, 0}), not_a = flipped(a), not_b = flipped(b);
  csg_t const c = box({-5, -5, -5}, {5, 5, 5});
  // When no polygon is left, the result may be nothing or everything. "-A + -B" misses only points
  // lying in both cubes, and there are none, so it is the whole space. The nested rows show that
  // this answer is carried on: C times it must give 1000, where an empty result would give
  // nothing.
  Case const cases[] = {
      {"-A + -B, A and B disjoint", [&] { return csg_union(not_a, not_b); }, kind::whole},
      {"A + -A", [&] { return csg_union(a, not_a); }, kind::whole},
      {"-A + A", [&] { return csg_union(not_a, a); }, kind::whole},
      {"A * B", [&] { return a * b; }, kind::empty},
      {"A * -A", [&] { return a * not_a; }, kind::empty},
      {"-A * A", [&] { return not_a * a; }, kind::empty},
      {"A - A", [&] { return a - a; }, kind::empty},
      {"-A - -A", [&] { return not_a - not_a; }, kind::empty},
      {"A - -B, A and B disjoint", [&] { return a - not_b; }, kind::empty},
      // Nested: the results above as operands of a bounded body.
      {"C * (-A + -B)", [&] { return c * csg_union(not_a, not_b); }, kind::mesh, 1000},
      {"C * (A + -A)", [&] { return c * csg_union(a, not_a); }, kind::mesh, 1000},
      {"C - (A + -A)", [&] { return c - csg_union(a, not_a); }, kind::empty},
      {"C * -(A * B)", [&] { return c * csg_complement(a * b); }, kind::mesh, 1000},
      {"C - -(A * B)", [&] { return c - csg_complement(a * b); }, kind::empty},
      {"C + (A * -A)", [&] { return csg_union(c, a * not_a); }, kind::mesh, 1000},
  };
  for (auto const& cs : cases) check(cs);
}

TEST(WholeSpace, FarPointsOfMeshes) {
  EXPECT_FALSE(contains_far_points(csg_t()));
  EXPECT_TRUE(contains_far_points(csg_t::whole()));
  // The box has sides of 2, 3 and 4 times `size`, so its volume is 24 times `size` cubed. That
  // overflows at 1e200 and vanishes to zero at 1e-200, so the answer cannot rest on the sign of a
  // plainly computed volume.
  for (double size : {1.0, 1e-200, 1e200}) {
    csg_t const cube = box({-size, -size, -size}, {size, 2 * size, 3 * size});
    EXPECT_FALSE(contains_far_points(cube)) << size;
    EXPECT_TRUE(contains_far_points(flipped(cube))) << size;
  }
  // A flag on a mesh with polygons is not read: the polygons tell.
  csg_t flagged = unit_cube();
  flagged.whole_space = true;
  EXPECT_FALSE(contains_far_points(flagged));
  // The cubes are disjoint, so the union keeps faces. Had the flag been read, the second operand
  // would have turned the result into the whole space.
  EXPECT_EQ(kind_of(csg_union(unit_cube({5, 0, 0}), flagged)), kind::mesh);
}

// The text does not carry the flag, so a reader of the X3D cannot tell the whole space from the
// empty set.
TEST(WholeSpace, TextOfTheWholeSpaceHasNoFaces) {
  EXPECT_EQ(csg_to_x3d(csg_t::whole()), csg_to_x3d(csg_t()));
}

} // namespace
