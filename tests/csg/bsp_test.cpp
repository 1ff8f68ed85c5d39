// Polygons, planes, splitting and the BSP tree walks.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/errors.hpp"
#include "mesh_fixtures.hpp"

namespace {

using namespace kestro::scattering::csg;
using namespace kestro::scattering::csg::testing;

// Tests the layers from the bottom up: polygons and their planes, then cutting one polygon by one
// plane, then trees that build, clip, invert and list polygons through such cuts. Split tests use
// the plane z = 0 and read the four output lists as a string of counts. Tree tests use horizontal
// triangles whose height decides their place and whose x offset tells them apart, so both the
// structure and the output order can be checked. That order matters, because the first polygon of
// a list gives a new node its plane.
bool same_pos(vector_t const& a, vector_t const& b, double tol = 1e-15) {
  return std::abs(a.x - b.x) <= tol && std::abs(a.y - b.y) <= tol && std::abs(a.z - b.z) <= tol;
}

// Corners are compared from index 0, so a rotated list fails as well. The size assertion leaves
// just this helper, before the loop could index past the end; the calling test goes on.
void expect_corners(polygon_t const& p, std::vector<vector_t> const& want, std::string const& name) {
  ASSERT_EQ(p.vertices.size(), want.size()) << name;
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_TRUE(same_pos(p.vertices[i].pos, want[i])) << name << " corner " << i;
}

// Front is z > 0 and back is z < 0 in all split tests below.
plane_t const z0(vector_t(0, 0, 1), 0.0);

// --- polygon construction and flip

TEST(Polygon, PlaneFromAllCorners) {
  polygon_t const ccw = poly({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
  EXPECT_EQ(ccw.plane.normal.x, 0);
  EXPECT_EQ(ccw.plane.normal.y, 0);
  EXPECT_EQ(ccw.plane.normal.z, 1);
  EXPECT_EQ(ccw.plane.w, 0);
  // The same triangle listed backwards: the order of the corners alone decides the facing.
  polygon_t const cw = poly({{0, 1, 0}, {1, 0, 0}, {0, 0, 0}});
  EXPECT_EQ(cw.plane.normal.z, -1);
  polygon_t const raised = poly({{0, 0, 2}, {3, 0, 2}, {0, 5, 2}});
  EXPECT_EQ(raised.plane.normal.z, 1);
  // The normal has unit length whatever the size of the triangle, so w is the true distance from
  // the origin.
  EXPECT_EQ(raised.plane.w, 2);
  // Repeated or collinear leading corners do not matter: every corner counts.
  struct Case {
    char const* name;
    polygon_t polygon;
  };
  Case const cases[] = {
      {"apex repeated", poly({{0, 0, 0}, {0, 0, 0}, {1, 0, 0}, {1, 1, 0}})},
      {"collinear first three", poly({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {2, 1, 0}})},
      {"pyramid side with its apex twice", poly({{0, 0, 0}, {2, 0, 0}, {1, 1, 0}, {1, 1, 0}})},
  };
  // In the first two cases the first three corners alone span no area, so a plane taken from them
  // would have no direction.
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(c.polygon.plane.normal.z, 1, 1e-15);
    EXPECT_NEAR(c.polygon.plane.w, 0, 1e-15);
    EXPECT_TRUE(has_area(c.polygon));
  }
  // A polygon without area has a plane that is not a number and is left out.
  polygon_t const line = poly({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}});
  EXPECT_TRUE(std::isnan(line.plane.normal.x));
  EXPECT_FALSE(has_area(line));
  EXPECT_FALSE(has_area(poly({{1, 1, 1}, {1, 1, 1}, {1, 1, 1}})));
  // Its area is 5e-15, small but not zero: has_area needs more than a nonzero cross product.
  EXPECT_FALSE(has_area(poly({{0, 0, 0}, {1, 0, 0}, {1, 1e-14, 0}})));
  EXPECT_FALSE(has_area(poly({{0, 0, 0}, {1, 0, 0}, {0, std::nan(""), 0}})));
}

TEST(Polygon, TreesLeaveOutPolygonsWithoutArea) {
  // The polygon without area comes first, where it would otherwise supply the root plane and leave
  // the tree unable to sort anything.
  bsp_node_t const tree({poly({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}), poly({{0, 0, 1}, {1, 0, 1}, {0, 1, 1}})});
  std::vector<polygon_t> const all = tree.allPolygons();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].plane.w, 1);
}

TEST(Polygon, FewerThanThreeCornersThrow) {
  std::vector<vertex_t> two{vertex_t(vector_t(0, 0, 0)), vertex_t(vector_t(1, 0, 0))};
  for (std::size_t n : {0u, 1u, 2u}) {
    std::vector<vertex_t> v(two.begin(), two.begin() + std::min<std::size_t>(n, 2));
    try {
      polygon_t p(v, white);
      ADD_FAILURE() << n << " corners accepted";
    } catch (kestro::kestro_exc const& e) {
      EXPECT_STREQ(e.what(), "wrong number of vertices, expected >=3");
    }
    // The first construction passes an lvalue and checks the message; this one hands over the
    // vector, so both ways of passing corners are covered.
    EXPECT_THROW(polygon_t(std::move(v), white), kestro::kestro_exc);
  }
}

TEST(Polygon, FlipReversesNegatesAndRestores) {
  std::vector<vertex_t> v{vertex_t({0, 0, 0}, {0, 0, 1}), vertex_t({1, 0, 0}), vertex_t({0, 1, 0}, {0.5, 0, 0})};
  polygon_t const original(v, blue);
  polygon_t p = original;
  p.flip();
  expect_corners(p, {{0, 1, 0}, {1, 0, 0}, {0, 0, 0}}, "reversed");
  // Flipping reverses the list, so index 0 now holds the former last corner, whose normal was
  // (0.5, 0, 0).
  EXPECT_EQ(p.vertices[0].normal.x, -0.5);
  EXPECT_TRUE(p.vertices[0].has_normal);
  EXPECT_FALSE(p.vertices[1].has_normal);  // a corner without normal keeps its zero
  // A plain negation would have turned this zero into -0, so the sign bit shows that the corner
  // was skipped.
  EXPECT_FALSE(std::signbit(p.vertices[1].normal.x));
  EXPECT_EQ(p.vertices[2].normal.z, -1);
  EXPECT_EQ(p.plane.normal.z, -1);
  EXPECT_TRUE(std::signbit(p.plane.normal.x));  // 0 becomes -0
  EXPECT_TRUE(std::signbit(p.plane.w));
  EXPECT_EQ(p.color.b, 1.0f);
  p.flip();
  for (std::size_t i = 0; i < 3; ++i) {
    // Tolerance 0 demands equal values but still accepts -0 for 0.
    EXPECT_TRUE(same_pos(p.vertices[i].pos, original.vertices[i].pos, 0));
    EXPECT_TRUE(same_pos(p.vertices[i].normal, original.vertices[i].normal, 0));
    EXPECT_EQ(p.vertices[i].has_normal, original.vertices[i].has_normal);
  }
  EXPECT_EQ(p.plane.normal.z, 1);
}

// --- splitting

struct split_lists {
  // The lists are, in order, coplanar facing the same way, coplanar otherwise, front and back.
  // Splitting appends to them, so several runs add up.
  std::vector<polygon_t> cf, cb, f, b;
  void run(plane_t const& plane, polygon_t const& p) { plane.splitPolygon(p, cf, cb, f, b); }
  // One digit per list, so "0011" means one front and one back piece. It reads clearly while each
  // count stays below ten.
  std::string where() const {
    return std::to_string(cf.size()) + std::to_string(cb.size()) + std::to_string(f.size()) + std::to_string(b.size());
  }
};

TEST(SplitPolygon, ClassifiesByTheToleranceBand) {
  struct Case {
    char const* name;
    polygon_t p;
    char const* where;  // counts in cf, cb, f, b
  };
  // The band includes its limits: 1e-10 is still on the plane, 1.5e-10 is not. Within it, a
  // polygon goes to cf only if its normal has a positive part along the plane's; a perpendicular
  // normal or one that is not a number fails that test and lands in cb.
  Case const cases[] = {
      {"at +1e-10 is coplanar", poly({{0, 0, 1e-10}, {1, 0, 1e-10}, {0, 1, 1e-10}}), "1000"},
      {"at +1.5e-10 is front", poly({{0, 0, 1.5e-10}, {1, 0, 1.5e-10}, {0, 1, 1.5e-10}}), "0010"},
      {"at -1e-10 is coplanar", poly({{0, 0, -1e-10}, {1, 0, -1e-10}, {0, 1, -1e-10}}), "1000"},
      {"at -1.5e-10 is back", poly({{0, 0, -1.5e-10}, {1, 0, -1.5e-10}, {0, 1, -1.5e-10}}), "0001"},
      {"coplanar, same facing", poly({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}), "1000"},
      {"coplanar, opposite facing", poly({{0, 1, 0}, {1, 0, 0}, {0, 0, 0}}), "0100"},
      {"in the band, perpendicular", poly({{0, 0, 0}, {1, 0, 0}, {0, 0, 1e-11}}), "0100"},
      {"degenerate plane in the band", poly({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}), "0100"},
      {"one corner on the plane, rest front", poly({{0, 0, 0}, {1, 0, 1}, {0, 1, 1}}), "0010"},
      {"one corner on the plane, rest back", poly({{0, 0, 0}, {0, 1, -1}, {1, 0, -1}}), "0001"},
      {"straddling", poly({{0, 0, -1}, {1, 0, -1}, {1, 0, 1}, {0, 0, 1}}), "0011"},
  };
  for (auto const& c : cases) {
    split_lists l;
    l.run(z0, c.p);
    EXPECT_EQ(l.where(), c.where) << c.name;
  }
}

TEST(SplitPolygon, StraddlingSquareGivesTwoQuadsSharingTheCrossings) {
  split_lists l;
  l.run(z0, poly({{0, 0, -1}, {1, 0, -1}, {1, 0, 1}, {0, 0, 1}}, red));
  ASSERT_EQ(l.where(), "0011");
  // Walking the edges, 1 -> 2 crosses at (1,0,0) and 3 -> 0 at (0,0,0). Each crossing is appended
  // to both pieces when reached, so the front piece starts with a crossing and the back piece with
  // corner 0.
  expect_corners(l.f[0], {{1, 0, 0}, {1, 0, 1}, {0, 0, 1}, {0, 0, 0}}, "front");
  expect_corners(l.b[0], {{0, 0, -1}, {1, 0, -1}, {1, 0, 0}, {0, 0, 0}}, "back");
  EXPECT_EQ(l.f[0].color.r, 1.0f);
  EXPECT_EQ(l.b[0].color.r, 1.0f);
  // Pieces compute their own planes; both keep the source's orientation.
  EXPECT_NEAR(l.f[0].plane.normal.y, -1, 1e-15);
  EXPECT_NEAR(l.b[0].plane.normal.y, -1, 1e-15);
}

TEST(SplitPolygon, CornerOnThePlaneGoesToBothPieces) {
  split_lists l;
  l.run(z0, poly({{0, 0, 0}, {1, 0, -1}, {1, 0, 1}}));
  ASSERT_EQ(l.where(), "0011");
  // The edges that touch corner 0 add no crossing; the only one comes from edge 1 -> 2 at its
  // middle.
  expect_corners(l.f[0], {{0, 0, 0}, {1, 0, 0}, {1, 0, 1}}, "front");
  expect_corners(l.b[0], {{0, 0, 0}, {1, 0, -1}, {1, 0, 0}}, "back");
}

TEST(SplitPolygon, CrossingNormalsFollowTheEdgesFirstCorner) {
  // Edge 0 -> 1 crosses at s = 1/4, edge 2 -> 0 at s = 3/4.
  std::vector<vertex_t> v{vertex_t({0, 0, -1}, {0, 0, 2}), vertex_t({4, 0, 3}), vertex_t({0, 4, 3})};
  split_lists l;
  l.run(z0, polygon_t(v, white));
  ASSERT_EQ(l.where(), "0011");
  polygon_t const& f = l.f[0];  // crossing(0,1), v1, v2, crossing(2,0)
  ASSERT_EQ(f.vertices.size(), 4u);
  EXPECT_TRUE(same_pos(f.vertices[0].pos, {1, 0, 0}));
  // First corner with a normal, second without: interpolated towards zero.
  EXPECT_TRUE(f.vertices[0].has_normal);
  // The missing normal counts as zero: 2 * (1 - 1/4) = 1.5. The result is not scaled back to its
  // former length.
  EXPECT_TRUE(same_pos(f.vertices[0].normal, {0, 0, 1.5}));
  // First corner without a normal, second with one: no normal.
  EXPECT_TRUE(same_pos(f.vertices[3].pos, {0, 1, 0}));
  // On edge 2 -> 0 the end corner has a normal, but the start corner decides, so the direction of
  // the walk matters.
  EXPECT_FALSE(f.vertices[3].has_normal);
  EXPECT_TRUE(same_pos(f.vertices[3].normal, {0, 0, 0}, 0));
  // The back piece holds copies of the same crossings.
  ASSERT_EQ(l.b[0].vertices.size(), 3u);
  EXPECT_TRUE(same_pos(l.b[0].vertices[1].normal, {0, 0, 1.5}));
}

TEST(SplitPolygon, CornersThatAreNotNumbersGetAClassEach) {
  // A non-number corner counts as lying on the plane: the polygon is classified
  // by its other corners, and a cut keeps the odd corner in both pieces.
  double const nan = std::nan("");
  struct Case {
    char const* name;
    polygon_t p;
    char const* where;
  };
  // One bad coordinate is enough, even x against a plane along z, since 0 times NaN is NaN. The
  // distance then compares neither above nor below the band.
  Case const cases[] = {
      {"rest front", poly({{nan, 0, 0}, {1, 0, 1}, {0, 1, 1}, {0, 0, 2}}), "0010"},
      {"rest back", poly({{0, 0, -1}, {1, 0, -1}, {0, 1, -1}, {0, nan, 0}}), "0001"},
      {"spanning", poly({{0, 0, -1}, {1, 0, -1}, {1, 0, 1}, {nan, 0, 1}, {0, 0, 1}}), "0011"},
      {"all not numbers", poly({{nan, nan, nan}, {nan, 0, 0}, {0, nan, 0}}), "0100"},
  };
  for (auto const& c : cases) {
    split_lists l;
    l.run(z0, c.p);
    EXPECT_EQ(l.where(), c.where) << c.name;
  }
  // A plane that is not a number puts every polygon in the coplanar-back list.
  plane_t const bad = poly({{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}).plane;
  split_lists l;
  for (auto const& p : unit_cube().polygons) l.run(bad, p);
  // The six faces accumulate: both the distances and the facing test fail their comparisons, which
  // leaves the coplanar-back list.
  EXPECT_EQ(l.where(), "0600");
}

// --- trees

/// A horizontal triangle at height z facing up, tagged by its x offset.
polygon_t flat(double z, double tag = 0) { return poly({{tag, 0, z}, {tag + 1, 0, z}, {tag, 1, z}}); }

// Walks with its own stack instead of recursion. The root is counted even if it has no plane, so
// the result is at least 1.
std::size_t count_nodes(bsp_node_t const& n) {
  std::size_t count = 0;
  std::vector<bsp_node_t const*> stack{&n};
  while (!stack.empty()) {
    auto const* node = stack.back();
    stack.pop_back();
    ++count;
    if (node->front) stack.push_back(node->front.get());
    if (node->back) stack.push_back(node->back.get());
  }
  return count;
}

TEST(BspBuild, OnePolygonMakesALeaf) {
  bsp_node_t const tree(std::vector<polygon_t>{flat(0)});
  ASSERT_TRUE(tree.plane);
  EXPECT_EQ(tree.plane->normal.z, 1);
  EXPECT_EQ(tree.polygons.size(), 1u);
  EXPECT_FALSE(tree.front);
  EXPECT_FALSE(tree.back);
}

TEST(BspBuild, SortsByPlaneAndKeepsCoplanarPolygonsInTheNode) {
  polygon_t const down = poly({{0, 1, 0}, {1, 0, 0}, {0, 0, 0}});
  bsp_node_t const tree(std::vector<polygon_t>{flat(0), flat(2), down, flat(-1), flat(0, 5), flat(3)});
  // Up, down, up: coplanar polygons of both facings share one list and keep their input order
  // instead of being grouped by facing.
  ASSERT_EQ(tree.polygons.size(), 3u);  // the root's own, the reversed one, the tagged one, in list order
  EXPECT_EQ(tree.polygons[1].plane.normal.z, -1);
  EXPECT_EQ(tree.polygons[2].vertices[0].pos.x, 5);
  ASSERT_TRUE(tree.front && tree.back);
  EXPECT_EQ(tree.front->plane->w, 2);
  ASSERT_TRUE(tree.front->front);
  EXPECT_EQ(tree.front->front->plane->w, 3);
  EXPECT_EQ(tree.back->plane->w, -1);
  // The nodes are 0, 2, 3 and -1; 3 lies above 2 and so hangs in front of it.
  EXPECT_EQ(count_nodes(tree), 4u);
}

TEST(BspBuild, FirstPolygonStaysWholeInANodeThatHasAPlane) {
  bsp_node_t tree(std::vector<polygon_t>{flat(0)});
  polygon_t const straddling = poly({{0, 0, -1}, {1, 0, -1}, {1, 0, 1}, {0, 0, 1}});
  // Building onto a node that already has a plane adds the first polygon unsplit, although it
  // crosses z = 0. The tree step orders of the boolean operations build onto filled trees, so
  // their exact output depends on this.
  tree.build({straddling, straddling});
  ASSERT_EQ(tree.polygons.size(), 2u);
  EXPECT_EQ(tree.polygons[1].vertices.size(), 4u);
  EXPECT_EQ(tree.polygons[1].vertices[0].pos.z, -1);  // unsplit
  ASSERT_TRUE(tree.front && tree.back);                // the second copy was cut
  EXPECT_EQ(tree.front->polygons.size(), 1u);
  EXPECT_EQ(tree.back->polygons.size(), 1u);
}

TEST(BspBuild, ConvexMeshBecomesAChainOfBackNodes) {
  bsp_node_t const tree(unit_cube().polygons);
  bsp_node_t const* node = &tree;
  int depth = 0;
  // Each face of a convex body lies behind the planes of all the others, so no front child appears
  // and six faces give depth 6.
  for (; node; node = node->back.get(), ++depth) {
    EXPECT_FALSE(node->front);
    EXPECT_EQ(node->polygons.size(), 1u);
  }
  EXPECT_EQ(depth, 6);
}

TEST(BspBuild, EmptyListLeavesATreeWithoutPlane) {
  bsp_node_t tree(std::vector<polygon_t>{});
  EXPECT_FALSE(tree.plane);
  tree.build({});
  EXPECT_FALSE(tree.plane);
  tree.invert();  // nothing to negate
  EXPECT_FALSE(tree.plane);
  EXPECT_FALSE(tree.front || tree.back);
  std::vector<polygon_t> const list{flat(0), flat(-3, 2)};
  // Without a plane nothing can be inside, so the list comes back whole and in order.
  auto const out = tree.clipPolygons(list);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].vertices[0].pos.x, 2);
  EXPECT_TRUE(tree.allPolygons().empty());
}

TEST(BspClip, KeepsWhatLiesOutsideTheSolid) {
  bsp_node_t const cube(unit_cube().polygons);
  struct Case {
    char const* name;
    polygon_t p;
    std::size_t pieces;
    double area;  // of what is kept
  };
  // Pieces that end up behind a node without a back child are inside and dropped. The half-in quad
  // is cut at x = 1 and keeps 0.5 * 0.5 = 0.25. A polygon on a face is kept if it faces along with
  // it and dropped if it faces against it, which the invert, clip, invert sequence of the union
  // relies on.
  Case const cases[] = {
      {"inside", poly({{0.2, 0.2, 0.5}, {0.8, 0.2, 0.5}, {0.2, 0.8, 0.5}}), 0, 0},
      {"outside", poly({{2, 0, 0}, {3, 0, 0}, {2, 1, 0}}), 1, 0.5},
      {"half in", poly({{0.5, 0.25, 0.5}, {1.5, 0.25, 0.5}, {1.5, 0.75, 0.5}, {0.5, 0.75, 0.5}}), 1, 0.25},
      {"on a face, facing along it", poly({{0.2, 0.2, 1}, {0.8, 0.2, 1}, {0.2, 0.8, 1}}), 1, 0.18},
      {"on a face, facing into the cube", poly({{0.2, 0.8, 1}, {0.8, 0.2, 1}, {0.2, 0.2, 1}}), 0, 0},
  };
  for (auto const& c : cases) {
    auto const out = cube.clipPolygons({c.p});
    EXPECT_EQ(out.size(), c.pieces) << c.name;
    double area = 0;
    for (auto const& q : out)
      for (std::size_t i = 1; i + 1 < q.vertices.size(); ++i) {
        // Fans the piece out from corner 0; the cross product's length is twice the area of each
        // triangle. A quad gives the triangles 0-1-2 and 0-2-3.
        vector_t const n = cross(q.vertices[i].pos - q.vertices[0].pos, q.vertices[i + 1].pos - q.vertices[0].pos);
        area += std::sqrt(dot(n, n)) / 2;
      }
    EXPECT_NEAR(area, c.area, 1e-12) << c.name;
  }
}

TEST(BspClip, FrontResultsComeBeforeBackResults) {
  // Root plane z = 0 with a front child at z = 2 and a back child at z = -2.
  bsp_node_t const tree(std::vector<polygon_t>{flat(0), flat(2), flat(-2)});
  std::vector<polygon_t> const list{flat(-3, 1), flat(-1, 2), flat(1, 3), flat(3, 4)};
  auto const out = tree.clipPolygons(list);
  ASSERT_EQ(out.size(), 2u);  // below -2 and between 0 and 2 lie inside
  // Height 3 comes out before height -1 although it was last in the input, because the root's
  // front side is emitted first. Height 1 falls behind z = 2 and height -3 behind z = -2, and
  // neither node has a back child.
  EXPECT_EQ(out[0].vertices[0].pos.x, 4);
  EXPECT_EQ(out[1].vertices[0].pos.x, 2);
}

TEST(BspWalks, AllPolygonsIsPreOrderAndInvertSwapsSides) {
  bsp_node_t tree(std::vector<polygon_t>{flat(0), flat(2), flat(-2), flat(1), flat(-1)});
  auto heights = [](std::vector<polygon_t> const& ps) {
    std::vector<double> z;
    // A flat triangle has one height at all corners, so reversing the corners does not change what
    // is read.
    for (auto const& p : ps) z.push_back(p.vertices[0].pos.z);
    return z;
  };
  // 1 is the back child of 2 and -1 the front child of -2; each node is listed before its front
  // subtree, and that before its back subtree.
  EXPECT_EQ(heights(tree.allPolygons()), (std::vector<double>{0, 2, 1, -2, -1}));
  tree.invert();
  EXPECT_EQ(heights(tree.allPolygons()), (std::vector<double>{0, -2, -1, 2, 1}));
  for (auto const& p : tree.allPolygons()) EXPECT_EQ(p.plane.normal.z, -1);
  EXPECT_EQ(tree.plane->normal.z, -1);
  // Negating the normal negates w too: -(-2) = 2 describes the same plane seen from the other
  // side.
  EXPECT_EQ(tree.front->plane->w, 2);  // was the back child at -2, now facing down
}

TEST(BspWalks, ClipToReplacesEveryNodesPolygons) {
  bsp_node_t tree(std::vector<polygon_t>{flat(0.5), flat(3), flat(-3)});
  bsp_node_t const cube(unit_cube().polygons);
  tree.clipTo(cube);
  // The root loses its polygon but stays in place with its children, so the tree keeps its shape
  // after clipping.
  EXPECT_TRUE(tree.polygons.empty());         // inside the cube
  EXPECT_EQ(tree.front->polygons.size(), 1u);  // outside
  EXPECT_EQ(tree.back->polygons.size(), 1u);
}

} // namespace
