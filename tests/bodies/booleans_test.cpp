// Boolean body nodes: union, difference, intersection and complement of
// bodies, judged by enclosed volume, orientation and colours; the order in
// which operands are meshed; the refusal of an empty operand; and bodies
// shared along several paths of one graph.
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bodies/body_fixtures.hpp"
#include "core/errors.hpp"
#include "scattering/csg/x3d.hpp"

namespace kestro::bodies_test {
namespace {

using testing::ElementsAre;
using testing::StrEq;
using testing::ThrowsMessage;

/// A body that logs each mesh request under its tag and answers a fixed mesh
/// (or fails).
class logging_body final : public geo::abc_geometry_i {
public:
  // The body keeps the address of the caller's log and does not own it, so that vector must
  // outlive the body and its clones.
  logging_body(std::string tag_, std::vector<std::string>* log_, csg_t mesh_, bool fails_ = false)
      : tag(std::move(tag_)), log(log_), fixed_mesh(std::move(mesh_)), fails(fails_) {}
  // The copy carries the same log pointer, so requests to a clone land in the same log as those to
  // the original.
  logging_body* do_clone() const override { return new logging_body(*this); }
  void save(cereal::BinaryOutputArchive&, unsigned int) const override {}
  void load(cereal::BinaryInputArchive&, unsigned int) override {}
  csg_t csg() const override {
    // The tag is logged before the failure is thrown, so a failing request shows in the log too.
    // The tests that expect "bad" there rely on this order.
    log->push_back(tag);
    if (fails) kestro_throw("mesh of " + tag + " failed");
    return fixed_mesh;
  }

  std::string tag;
  std::vector<std::string>* log;
  csg_t fixed_mesh;
  bool fails;
};

// Bodies made here all have the same unit cube as their mesh, whatever the tag, so a union of them
// has volume 1. Declare `log` before them, so that it is destroyed after them.
geometry_t logged(std::string tag, std::vector<std::string>& log, bool fails = false) {
  return geometry_t(std::make_unique<logging_body>(std::move(tag), &log, mesh(box(1, 1, 1)), fails));
}

/// Whether `p` lies strictly inside the axis-aligned box of centre `c` and
/// half sizes `h`.
bool strictly_inside(vector_t const& p, vector_t const& c, vector_t const& h) {
  // The margin of 1e-9 counts a point lying on a face, give or take rounding, as outside.
  return std::fabs(p.x - c.x) < h.x - 1e-9 && std::fabs(p.y - c.y) < h.y - 1e-9 && std::fabs(p.z - c.z) < h.z - 1e-9;
}

TEST(BooleanNodes, DisjointUnionKeepsBothBodiesFacingOutInTheirColours) {
  geometry_t const left = box(2, 2, 2, point(-3, 0, 0), "FF0000");
  geometry_t const right = box(2, 2, 2, point(3, 0, 0), "00FF00");
  csg_t const u = mesh(node<geo::geometry_sum_h>(left, right));
  // The boxes do not touch, so no face is cut: 6 + 6 polygons.
  ASSERT_EQ(u.polygons.size(), 12u);
  int red = 0;
  for (polygon_t const& p : u.polygons) {
    bool const is_red = p.color.r == 1.0f;
    red += is_red;
    // Outwardness is judged from the centre of the polygon's own box. The face at x = -2 of the
    // left box faces +x: its centroid is +1 from the centre at -3, but would be -2 from the origin
    // and look inward.
    vector_t const own_centre(is_red ? -3 : 3, 0, 0);
    EXPECT_GT(dot(p.plane.normal, centroid(p) - own_centre), 0.0);
  }
  EXPECT_EQ(red, 6);
  EXPECT_DOUBLE_EQ(volume(u), 16.0);
}

TEST(BooleanNodes, OverlappingBoxesCombineByVolume) {
  geometry_t const a = box(3, 2, 2);                  // x from -1.5 to 1.5
  geometry_t const b = box(2, 2, 2, point(1, 0, 0));  // x from 0 to 2
  struct row {
    char const* name;
    geometry_t body;
    double volume;
  };
  // The volumes follow from a = 3*2*2 = 12, b = 8 and the overlap, x from 0 to 1.5, of 1.5*2*2 =
  // 6. The union is 12 + 8 - 6 = 14, a - b is 6 and b - a is 2. Intersecting a with the complement
  // of b must give a - b again.
  std::vector<row> const rows{
      {"union", node<geo::geometry_sum_h>(a, b), 14.0},
      {"difference", node<geo::geometry_diff_h>(a, b), 6.0},
      {"reversed difference", node<geo::geometry_diff_h>(b, a), 2.0},
      {"intersection", node<geo::geometry_intersect_h>(a, b), 6.0},
      {"intersection with complement", node<geo::geometry_intersect_h>(a, complement(b)), 6.0},
  };
  for (row const& r : rows) EXPECT_NEAR(volume(mesh(r.body)), r.volume, 1e-9) << r.name;

  // The right volume does not prove a clean surface, since two coincident faces of opposite
  // orientation inside the union would cancel out. So no polygon of the union, row 0, may have its
  // centroid inside either box.
  for (polygon_t const& p : mesh(rows[0].body).polygons) {
    EXPECT_FALSE(strictly_inside(centroid(p), vector_t(0, 0, 0), vector_t(1.5, 1, 1)));
    EXPECT_FALSE(strictly_inside(centroid(p), vector_t(1, 0, 0), vector_t(1, 1, 1)));
  }
}

TEST(BooleanNodes, ABodyMinusAnEnclosingBodyIsEmpty) {
  EXPECT_TRUE(mesh(node<geo::geometry_diff_h>(box(1, 1, 1), box(4, 4, 4))).polygons.empty());
  // The sphere of radius 1 fits in the box, whose half size is 1.5.
  EXPECT_TRUE(mesh(node<geo::geometry_diff_h>(sphere(1), box(3, 3, 3))).polygons.empty());
  // An intersection can be empty as well: the boxes span x from -0.5 to 0.5 and from 4.5 to 5.5.
  EXPECT_TRUE(mesh(node<geo::geometry_intersect_h>(box(1, 1, 1), box(1, 1, 1, point(5, 0, 0)))).polygons.empty());
}

TEST(BooleanNodes, ComplementFlipsEveryFaceAndTwiceRestoresItExactly) {
  for (geometry_t const& body : {box(2, 3, 4), sphere(1, point(1, 0, 0), 6, 5)}) {
    csg_t const original = mesh(body);
    csg_t const inverse = mesh(complement(body));
    csg_t const restored = mesh(complement(complement(body)));
    // Equal counts are asserted first because the loop indexes all three meshes with the same `i`.
    ASSERT_EQ(inverse.polygons.size(), original.polygons.size());
    ASSERT_EQ(restored.polygons.size(), original.polygons.size());
    for (std::size_t i = 0; i < original.polygons.size(); ++i) {
      polygon_t const& o = original.polygons[i];
      polygon_t const& n = inverse.polygons[i];
      polygon_t const& r = restored.polygons[i];
      std::size_t const count = o.vertices.size();
      for (std::size_t k = 0; k < count; ++k) {
        // The complement reverses the winding, so in a quadrilateral its vertex 0 is the
        // original's vertex 3. The tolerance is 0 because reordering and changing signs involve no
        // rounding.
        EXPECT_TRUE(near(n.vertices[k].pos, o.vertices[count - 1 - k].pos, 0.0));
        EXPECT_TRUE(near(n.vertices[k].normal, -o.vertices[count - 1 - k].normal, 0.0));
        EXPECT_TRUE(near(r.vertices[k].pos, o.vertices[k].pos, 0.0));
        EXPECT_TRUE(near(r.vertices[k].normal, o.vertices[k].normal, 0.0));
        EXPECT_EQ(r.vertices[k].has_normal, o.vertices[k].has_normal);
      }
      EXPECT_TRUE(near(n.plane.normal, -o.plane.normal, 0.0));
      // A plane holds the points with dot(normal, p) = w, so negating the normal must negate w
      // too. The face at x = 1 with normal (1, 0, 0) and w = 1 becomes (-1, 0, 0) with w = -1.
      EXPECT_EQ(n.plane.w, -o.plane.w);
      EXPECT_TRUE(near(r.plane.normal, o.plane.normal, 0.0));
      EXPECT_EQ(r.plane.w, o.plane.w);
    }
  }
}

TEST(BooleanNodes, TheFirstOperandIsMeshedBeforeTheSecond) {
  std::vector<std::string> log;
  geometry_t const a = logged("a", log), b = logged("b", log);
  for (geometry_t const& n : {node<geo::geometry_sum_h>(a, b), node<geo::geometry_diff_h>(a, b),
                              node<geo::geometry_intersect_h>(a, b)}) {
    // The log is emptied for each node, so that the requests of the previous one are not counted
    // again.
    log.clear();
    mesh(n);
    EXPECT_THAT(log, ElementsAre("a", "b"));
  }

  log.clear();
  // The failing body is the first operand, so its exception must leave the union before `b` is
  // asked for its mesh.
  geometry_t const failing = node<geo::geometry_sum_h>(logged("bad", log, true), b);
  EXPECT_THAT([&] { mesh(failing); }, ThrowsMessage<kestro_exc>(StrEq("mesh of bad failed")));
  EXPECT_THAT(log, ElementsAre("bad"));

  log.clear();
  geometry_t const same = node<geo::geometry_sum_h>(a, a);
  mesh(same);
  EXPECT_THAT(log, ElementsAre("a"));  // one body, meshed once for both operands
}

TEST(BooleanNodes, AnEmptyOperandIsRefusedBeforeAnythingIsMeshed) {
  std::vector<std::string> log;
  // A default-constructed body has no implementation; that is the empty operand of this test.
  geometry_t const a = logged("a", log), empty;
  // Building a node over an empty operand must succeed, since nothing here expects an exception.
  // The refusal comes only when the node is meshed.
  std::vector<geometry_t> const nodes{
      node<geo::geometry_sum_h>(a, empty), node<geo::geometry_diff_h>(empty, a),
      node<geo::geometry_intersect_h>(a, empty), complement(empty),
      node<geo::geometry_sum_h>(a, complement(empty))};
  for (geometry_t const& n : nodes) {
    log.clear();
    EXPECT_THAT([&] { mesh(n); }, ThrowsMessage<kestro_exc>(StrEq("Implementation is empty")));
    // In the last node the empty body sits one level below the root, under the complement, so `a`
    // may already have been meshed when it is found. Both outcomes are accepted.
    EXPECT_THAT(log, testing::AnyOf(testing::IsEmpty(), ElementsAre("a")));
  }
  log.clear();
  // Here the empty body is directly the second operand of the root, after `a`. An empty log shows
  // that both operands are checked before the first is meshed.
  EXPECT_THROW(mesh(nodes[0]), kestro_exc);
  EXPECT_TRUE(log.empty());
}

TEST(BooleanNodes, AnOperandChangeShowsInTheNextMeshOfTheRoot) {
  parameter_t const wx = free(2);
  geometry_t const grown =
      kestro::gbox(wx, free(2), free(2), "FFFFFF", "Box", "", point(0, 0, 0), free(0), free(0), free(0));
  // The second box spans x from 9 to 11, out of reach of the first even at width 4, so the volumes
  // simply add up: 8 + 8 = 16 before the change and 16 + 8 = 24 after it.
  geometry_t const u = node<geo::geometry_sum_h>(grown, box(2, 2, 2, point(10, 0, 0)));
  EXPECT_NEAR(volume(mesh(u)), 16.0, 1e-9);
  set(wx, 4);
  EXPECT_NEAR(volume(mesh(u)), 24.0, 1e-9);
}

// --- operands shared along several paths

/// The same graph as `body` with a new node implementation for every path
/// (primitives stay shared): the tree the shared graph stands for.
geometry_t unshare(geometry_t const& body) {
  // Each kind of node is tried in turn and rebuilt over unshared operands; a body of no such kind
  // is returned as it is. The work grows with the number of paths, not of nodes, and the recursion
  // with the depth, so use this on small graphs only: three doublings already turn one shared base
  // into 8 copies.
  geo::abc_geometry_i const* const impl = body.impl.get();
  if (auto const* n = dynamic_cast<geo::geometry_sum_h<geometry_t> const*>(impl))
    return node<geo::geometry_sum_h>(unshare(n->first), unshare(n->second));
  if (auto const* n = dynamic_cast<geo::geometry_diff_h<geometry_t> const*>(impl))
    return node<geo::geometry_diff_h>(unshare(n->first), unshare(n->second));
  if (auto const* n = dynamic_cast<geo::geometry_intersect_h<geometry_t> const*>(impl))
    return node<geo::geometry_intersect_h>(unshare(n->first), unshare(n->second));
  if (auto const* n = dynamic_cast<geo::geometry_inverse_h<geometry_t> const*>(impl))
    return complement(unshare(n->operand));
  return body;
}

/// Whether two meshes hold the same polygons in the same order, bit for bit.
bool identical(csg_t const& a, csg_t const& b) {
  // The counts are compared first, here and for the vertices of each polygon, so that the indexing
  // below stays within both meshes. Polygons are compared by position, so the same ones in another
  // order do not match.
  if (a.polygons.size() != b.polygons.size()) return false;
  for (std::size_t i = 0; i < a.polygons.size(); ++i) {
    polygon_t const& p = a.polygons[i];
    polygon_t const& q = b.polygons[i];
    if (p.vertices.size() != q.vertices.size() || !near(p.plane.normal, q.plane.normal, 0.0) ||
        p.plane.w != q.plane.w || p.color.r != q.color.r || p.color.g != q.color.g || p.color.b != q.color.b)
      return false;
    for (std::size_t k = 0; k < p.vertices.size(); ++k)
      if (!near(p.vertices[k].pos, q.vertices[k].pos, 0.0) || !near(p.vertices[k].normal, q.vertices[k].normal, 0.0))
        return false;
  }
  return true;
}

/// x = body, then `levels` times x = x + x.
geometry_t doubled(geometry_t x, int levels) {
  // Both operands are the same body, so each level adds one node but doubles the paths: 3 levels
  // make 3 nodes and 8 paths to the starting body.
  for (int i = 0; i < levels; ++i) x = node<geo::geometry_sum_h>(x, x);
  return x;
}

TEST(SharedOperands, AnOperandUsedTwiceIsSubscribedOnceAlsoInAClone) {
  geometry_t const a = box(1, 1, 1);
  geometry_t both = node<geo::geometry_sum_h>(a, a);
  // `clone` hands over a new object, which the unique_ptr must delete.
  std::unique_ptr<geometry_t> const copy(both.clone());
  for (geometry_t* body : {&both, copy.get()}) {
    std::size_t to_a = 0;
    // `entry.second.first` is compared with the hash of `a`, so this counts the subscriptions that
    // lead to it. Subscribing per operand instead of per body would give 4.
    for (auto const& entry : body->impl->connections) to_a += entry.second.first == a.get_hash_int();
    EXPECT_EQ(to_a, 2u);  // one subscription to each of a's events 100 and 101
    int heard = 0;
    // The connection ends with each pass and before `heard` goes out of scope, so the callback
    // cannot write to a dead counter.
    boost::signals2::scoped_connection const counting = body->bind(101, [&] { ++heard; });
    set(a.parameters().front(), 3);
    // The second pass sets the value 3 again and still expects one event. A body subscribed once
    // per operand would hear two.
    EXPECT_EQ(heard, 1);
  }
}

TEST(SharedOperands, AParameterHeldByManyBodiesReachesEachEntityOncePerChange) {
  // y = y + box over 200 boxes; every other box takes `width` as its width.
  parameter_t const width = free(2, "width");
  std::vector<geometry_t> bodies;
  auto holder = [&](double x) {
    return kestro::gbox(width, free(1), free(1), "FFFFFF", "Box", "", point(x, 0, 0), free(0), free(0), free(0));
  };
  geometry_t y = holder(0);
  bodies.push_back(y);
  for (int i = 1; i < 200; ++i) {
    // Box i lands at index 2i - 1 of `bodies` and the union over it at 2i. That gives 1 + 2*199 =
    // 399 entities.
    geometry_t const b = i % 2 == 0 ? holder(3.0 * i) : box(1, 1, 1, point(3.0 * i, 0, 0));
    bodies.push_back(b);
    // A change of `width` can reach this union through the chain `y` and through `b`, yet it must
    // be heard once.
    y = node<geo::geometry_sum_h>(y, b);
    bodies.push_back(y);
  }
  std::vector<int> heard(bodies.size(), 0);
  std::vector<boost::signals2::scoped_connection> counting;
  for (std::size_t i = 0; i < bodies.size(); ++i)
    counting.emplace_back(bodies[i].bind(101, [&heard, i] { ++heard[i]; }));
  // A second change shows that the subscriptions still work after the first and that events do not
  // pile up.
  for (double value : {3.0, 4.0}) {
    std::fill(heard.begin(), heard.end(), 0);
    set(width, value);
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      // The boxes of their own width hear nothing; every other entity once.
      bool const own_width_box = i % 2 == 1 && ((i + 1) / 2) % 2 == 1;
      EXPECT_EQ(heard[i], own_width_box ? 0 : 1) << "body " << i << " at " << value;
    }
  }
}

TEST(SharedOperands, ASharedGraphMeshesExactlyAsTheTreeItStandsFor) {
  geometry_t const a = box(2, 2, 2, point(0, 0, 0), "FF0000");
  geometry_t const b = box(1, 1, 3, point(0.5, 0, 0), "00FF00");
  geometry_t const s = node<geo::geometry_sum_h>(a, b);
  geometry_t const c = complement(s);
  geometry_t const d = node<geo::geometry_diff_h>(s, box(1, 3, 1));
  struct row {
    char const* name;
    geometry_t body;
  };
  std::vector<row> const rows{
      {"x = x + x, three levels", doubled(node<geo::geometry_sum_h>(a, b), 3)},
      {"a shared complement", node<geo::geometry_sum_h>(node<geo::geometry_intersect_h>(box(3, 3, 3), c),
                                                         node<geo::geometry_intersect_h>(box(4, 1, 1), c))},
      {"difference, intersection and complement over one body",
       node<geo::geometry_sum_h>(node<geo::geometry_intersect_h>(d, s),
                                 node<geo::geometry_diff_h>(complement(complement(d)), node<geo::geometry_sum_h>(b, d)))},
  };
  for (row const& r : rows) {
    csg_t const shared = mesh(r.body);
    csg_t const tree = mesh(unshare(r.body));
    // Two empty meshes would count as identical, so an empty result must not pass.
    EXPECT_FALSE(shared.polygons.empty()) << r.name;
    EXPECT_TRUE(identical(shared, tree)) << r.name;
    EXPECT_EQ(scattering::csg::csg_to_x3d(shared), scattering::csg::csg_to_x3d(tree)) << r.name;
  }
}

TEST(SharedOperands, ABodyReachedAlongManyPathsIsMeshedOncePerCall) {
  std::vector<std::string> log;
  geometry_t const a = logged("a", log), b = logged("b", log);
  geometry_t const s = node<geo::geometry_sum_h>(a, b);
  geometry_t const c = complement(s);
  struct row {
    char const* name;
    geometry_t body;
    std::vector<std::string> meshed;
  };
  // 2^40 paths: this cannot finish unless each node is meshed once.
  std::vector<row> const rows{
      {"x = x + x, forty levels", doubled(s, 40), {"a", "b"}},
      {"a + a over a primitive", doubled(a, 40), {"a"}},
      {"shared node and complement",
       node<geo::geometry_diff_h>(node<geo::geometry_intersect_h>(c, s), node<geo::geometry_sum_h>(c, s)),
       {"a", "b"}},
      {"a node once, beside its operands", node<geo::geometry_sum_h>(node<geo::geometry_sum_h>(a, s), b),
       {"a", "b"}},
  };
  for (row const& r : rows) {
    log.clear();
    csg_t const once = mesh(r.body);
    // The order matters as well as the count. In the last row `a` is meshed first, then `s` needs
    // only `b`, and the final operand `b` is already there, which leaves a, b.
    EXPECT_EQ(log, r.meshed) << r.name;
    // Nothing outlives the call: the next request meshes afresh, alike.
    log.clear();
    EXPECT_TRUE(identical(mesh(r.body), once)) << r.name;
    EXPECT_EQ(log, r.meshed) << r.name;
  }
  // The bodies `a` and `b` are the same unit cube, so forty levels of union still enclose a volume
  // of 1.
  EXPECT_NEAR(volume(mesh(rows[0].body)), 1.0, 1e-9);
}

TEST(SharedOperands, AFailureBelowASharedNodeLeavesNothingBehind) {
  std::vector<std::string> log;
  geometry_t const bad = logged("bad", log, true);
  // The failing body is the second operand of the lowest node, so `a` is logged before it. The 30
  // doublings above give 2^30 paths to that node, and the failure must end the request without
  // trying another one.
  geometry_t const failing = doubled(node<geo::geometry_sum_h>(logged("a", log), bad), 30);
  EXPECT_THAT([&] { mesh(failing); }, ThrowsMessage<kestro_exc>(StrEq("mesh of bad failed")));
  EXPECT_THAT(log, ElementsAre("a", "bad"));

  // A later request on this thread counts its own graph afresh.
  log.clear();
  geometry_t const good = doubled(node<geo::geometry_sum_h>(logged("c", log), logged("d", log)), 30);
  mesh(good);
  EXPECT_THAT(log, ElementsAre("c", "d"));
}

TEST(SharedOperands, AChangeBelowASharedNodeShowsInTheNextMesh) {
  parameter_t const wx = free(2);
  geometry_t const grown =
      kestro::gbox(wx, free(2), free(2), "FFFFFF", "Box", "", point(0, 0, 0), free(0), free(0), free(0));
  // Uniting a body with itself keeps its volume, so the sums are still 8 + 8 and 16 + 8. The
  // second mesh must not reuse what the first computed for the shared node.
  geometry_t const x = doubled(node<geo::geometry_sum_h>(grown, box(2, 2, 2, point(10, 0, 0))), 3);
  EXPECT_NEAR(volume(mesh(x)), 16.0, 1e-9);
  set(wx, 4);
  EXPECT_NEAR(volume(mesh(x)), 24.0, 1e-9);
}

} // namespace
} // namespace kestro::bodies_test
