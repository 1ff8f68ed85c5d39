// Trees as deep as their polygon count. A convex mesh builds into a chain of
// back nodes, one per polygon; every walk must handle that without recursion.
// The walks run on a thread with a small stack, on which a recursive walk of
// this depth would overflow.
#include <gtest/gtest.h>
#include <cmath>
#include <exception>
#include <functional>

#include "mesh_fixtures.hpp"
#include "small_stack.hpp"

namespace {

using namespace kestro::scattering::csg;
using namespace kestro::scattering::csg::testing;

constexpr std::size_t small_stack = 128 * 1024;

/// Runs `work` on a new thread with a stack of `bytes`; rethrows its exception.
void run_on_small_stack(std::function<void()> const& work, std::size_t bytes = small_stack) {
  kestro::testing_support::run_on_small_stack(work, bytes);
}

/// The side of a cone, apex (0, 0, 10), base circle of radius 10 at z = 0:
/// `n` triangles, each in its own plane, all facing out. Every triangle lies
/// behind or on the plane of every other one.
std::vector<polygon_t> cone_side(std::size_t n) {
  std::vector<polygon_t> out;
  out.reserve(n);
  auto ring = [n](std::size_t i) {
    double const a = 6.283185307179586 * static_cast<double>(i % n) / static_cast<double>(n);
    return vector_t(10 * std::cos(a), 10 * std::sin(a), 0);
  };
  for (std::size_t i = 0; i < n; ++i) out.push_back(poly({ring(i), ring(i + 1), {0, 0, 10}}));
  return out;
}

/// The tree that build makes of a convex list: node k holds polygon k and has
/// node k + 1 as its back child. Made directly, in linear time.
std::unique_ptr<bsp_node_t> chain_of(std::vector<polygon_t> list) {
  std::unique_ptr<bsp_node_t> head;
  for (std::size_t k = list.size(); k-- > 0;) {
    auto node = std::make_unique<bsp_node_t>();
    node->plane = list[k].plane;
    node->polygons.push_back(std::move(list[k]));
    node->back = std::move(head);
    head = std::move(node);
  }
  return head;
}

/// A small triangle on the axis, inside the cone, and one far outside.
polygon_t const inside = poly({{-0.1, -0.1, 1}, {0.1, -0.1, 1}, {0, 0.1, 1}});
polygon_t const outside = poly({{20, 0, 0}, {21, 0, 0}, {20, 1, 0}});

TEST(DeepTree, BuildOfAConvexMeshIsAChain) {
  std::size_t const n = 5000;
  std::vector<polygon_t> const side = cone_side(n);
  run_on_small_stack([&] {
    bsp_node_t tree(side);
    std::size_t depth = 0;
    bool chain = true;
    for (bsp_node_t const* node = &tree; node; node = node->back.get(), ++depth)
      chain = chain && !node->front && node->polygons.size() == 1 &&
              node->polygons[0].vertices[0].pos.x == side[depth].vertices[0].pos.x;
    EXPECT_TRUE(chain);
    EXPECT_EQ(depth, n);
    auto const kept = tree.clipPolygons({inside, outside});
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].vertices[0].pos.x, 20);
  });
}

TEST(DeepTree, WalksAndDestructionOfAChainOf200000Nodes) {
  std::size_t const n = 200000;
  std::vector<polygon_t> const side = cone_side(n);
  run_on_small_stack([&] {
    std::unique_ptr<bsp_node_t> tree = chain_of(side);

    std::vector<polygon_t> all = tree->allPolygons();
    ASSERT_EQ(all.size(), n);
    EXPECT_EQ(all[n - 1].vertices[0].pos.y, side[n - 1].vertices[0].pos.y);

    auto kept = tree->clipPolygons({inside, outside, inside});
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].vertices[0].pos.x, 20);

    // Every node clipped against a small solid away from the cone: all kept.
    bsp_node_t const far(unit_cube({100, 0, 0}).polygons);
    tree->clipTo(far);
    EXPECT_EQ(tree->allPolygons().size(), n);

    // A cube inside the cone is clipped away entirely by the chain.
    bsp_node_t inner(box({-0.5, -0.5, 0.5}, {0.5, 0.5, 1.5}).polygons);
    inner.clipTo(*tree);
    EXPECT_TRUE(inner.allPolygons().empty());

    tree->invert();
    EXPECT_FALSE(tree->back);
    all = tree->allPolygons();
    ASSERT_EQ(all.size(), n);
    EXPECT_EQ(all[n - 1].vertices[0].pos.x, side[n - 1].vertices[2].pos.x);  // flipped, same order
    // Inverted, the inside is outside: the small triangle survives the whole chain.
    kept = tree->clipPolygons({inside, outside});
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].vertices[0].pos.x, -0.1);

    tree.reset();
  });
}

TEST(DeepTree, BooleanOperationsOnAFineSphere) {
  // 9,800 triangles; the two of each band cell share a plane, so the tree is
  // a chain about 5,000 nodes deep.
  csg_t const big = sphere({0, 0, 0}, 10, 100, 50);
  double const v = volume(big);
  csg_t const far = unit_cube({30, 0, 0}), inner = unit_cube({-0.5, -0.5, 1});
  run_on_small_stack([&] {
    EXPECT_NEAR(volume(csg_union(big, far)), v + 1, 1e-9 * v);
    EXPECT_NEAR(volume(big - inner), v - 1, 1e-9 * v);
    EXPECT_NEAR(volume(inner * big), 1, 1e-9);
    EXPECT_EQ((big - far).polygons.size(), big.polygons.size());
  });
}

} // namespace
