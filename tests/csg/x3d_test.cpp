// Corner welding and the X3D text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "mesh_fixtures.hpp"
#include "scattering/csg/x3d.hpp"

namespace {

using namespace kestro::scattering;
using namespace kestro::scattering::csg;
using namespace kestro::scattering::csg::testing;

// Expected texts are compared character by character, so the spaces, quotes and line breaks in
// these literals count.
std::string const material = "<Shape><Appearance><Material diffuseColor = '0.82 0.78 0.74'></Material></Appearance>\n";

// Puts the three lists unchanged between the fixed tags. Each number in a list carries its own
// trailing space, so callers end a non-empty list with a space.
std::string frame(std::string const& indices, std::string const& points, std::string const& colors) {
  return material + "<IndexedFaceSet colorPerVertex='false' coordIndex='" + indices + "'>\n" +
         "<Coordinate point='" + points + "'></Coordinate>\n" + "<Color color='" + colors + "'></Color>\n" +
         "</IndexedFaceSet>\n</Shape>\n";
}

TEST(X3dText, OneTriangle) {
  csg_t const mesh({poly({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}})});
  EXPECT_EQ(csg_to_x3d(mesh),
            frame("0 1 2 -1 ", "0.00 0.00 0.00 1.00 0.00 0.00 0.00 1.00 0.00 ", "1.00 1.00 1.00 "));
}

TEST(X3dText, EmptyMeshGivesTheFrame) {
  EXPECT_EQ(csg_to_x3d(csg_t()), frame("", "", ""));
}

TEST(X3dText, ColoursWithoutAnyPointKeepTheDefaultFormat) {
  // Only a polygon stripped of its corners after construction has no point;
  // its colour then prints in the stream's default format.
  csg_t mesh({poly({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, ColorRGB("FF8000"))});
  mesh.polygons[0].vertices.clear();
  // The polygon without corners still writes its closing -1 and its colour. Hex 80 is 128/255 =
  // 0.50196078, which six significant digits print as 0.501961.
  EXPECT_EQ(csg_to_x3d(mesh), frame("-1 ", "", "1 0.501961 0 "));
}

TEST(X3dText, Cube) {
  std::string const colour = "0.20 0.40 0.60 ";
  std::string colours;
  for (int i = 0; i < 6; ++i) colours += colour;
  // Six faces of four corners weld from 24 to 8 points: the first two faces bring 0 to 7 and the
  // other four only reuse them. Hex 33, 66 and 99 are 51, 102 and 153 of 255, hence 0.20, 0.40 and
  // 0.60.
  EXPECT_EQ(csg_to_x3d(unit_cube({}, ColorRGB("336699"))),
            frame("0 1 2 3 -1 4 5 6 7 -1 0 4 7 1 -1 3 2 6 5 -1 0 3 5 4 -1 1 7 6 2 -1 ",
                  "0.00 0.00 0.00 0.00 0.00 1.00 0.00 1.00 1.00 0.00 1.00 0.00 "
                  "1.00 0.00 0.00 1.00 1.00 0.00 1.00 1.00 1.00 1.00 0.00 1.00 ",
                  colours));
}

TEST(X3dText, NumbersNeverUseAnExponent) {
  csg_t const mesh({poly({{1e20, -0.001, 1e-11}, {-2.5e7, 0.006, -1e-12}, {0, 1e-300, 0}}),
                    poly({{1e300, 0, 0}, {0, 1, 0}, {0, 0, 1}})});
  std::string const text = csg_to_x3d(mesh);
  std::size_t const begin = text.find("point='") + 7;
  std::string const points = text.substr(begin, text.find('\'', begin) - begin);
  EXPECT_EQ(points.find_first_of("eE"), std::string::npos) << points;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  // -0.001 survives the welding and prints as -0.00, while -1e-12 is welded to zero and prints
  // without a sign.
  EXPECT_EQ(points.rfind("100000000000000000000.00 -0.00 0.00 -25000000.00 0.01 0.00 0.00 0.00 0.00 1", 0), 0u)
      << points;
  // 1e300 prints its 301 digits in full.
  EXPECT_EQ(points.size(), 36 + 23 + 15 + (301 + 4 + 10) + 15 + 15u) << points;
}

// Holds the welding result before it becomes text: one index list and one colour per polygon,
// without the -1 that ends a face in the text.
struct welded {
  std::vector<vector_t> points;
  std::vector<std::vector<std::uint64_t>> indices;
  std::vector<ColorRGB> colors;
  explicit welded(csg_t const& mesh) { mesh.toVerticesAndPolygons(points, indices, colors); }
};

TEST(Weld, SharedCornersBecomeOnePointInFirstSeenOrder) {
  welded const w(csg_t({poly({{5, 0, 0}, {1, 0, 0}, {3, 1, 0}}, red), poly({{3, 1, 0}, {1, 0, 0}, {2, -4, 0}}, red)}));
  ASSERT_EQ(w.points.size(), 4u);
  EXPECT_DOUBLE_EQ(w.points[0].x, 5);  // not sorted by position
  EXPECT_DOUBLE_EQ(w.points[1].x, 1);
  EXPECT_DOUBLE_EQ(w.points[3].y, -4);
  // The second polygon reuses points 2 and 1 and adds only (2, -4, 0), as point 3.
  EXPECT_EQ(w.indices, (std::vector<std::vector<std::uint64_t>>{{0, 1, 2}, {2, 1, 3}}));
  ASSERT_EQ(w.colors.size(), 2u);  // one per polygon, even when equal
  EXPECT_EQ(w.colors[1].r, 1.0f);
}

TEST(Weld, KeysRoundToTenDecimalsAroundTheOffset) {
  struct Case {
    char const* name;
    double a, b;      // x of two corners
    bool same;        // they weld
    double point_a;   // x of the first point after welding
  };
  // Rounding decides, not distance: 4.9e-11 and 5.1e-11 are 0.49 and 0.51 steps of 1e-10, so they
  // round to 0 and 1 and stay apart, although 1e-11 and -1e-12 lie further from each other and
  // weld.
  Case const cases[] = {
      {"tiny values weld with zero", 1e-11, -1e-12, true, 0.0},
      {"rounded to ten decimals", 0.123456789012, 0.1234567890, true, 0.123456789},
      {"-0.001 keeps its value", -0.001, 0.0, false, -0.001},
      {"a rounding boundary splits close values", 4.9e-11, 5.1e-11, false, 0.0},
  };
  for (auto const& c : cases) {
    welded const w(csg_t({poly({{c.a, 0, 0}, {c.b, 0, 0}, {0, 1, 0}, {0, 0, 1}})}));
    EXPECT_EQ(w.points.size(), c.same ? 3u : 4u) << c.name;
    // The tolerance is far below the 1.2e-11 between 0.123456789012 and 0.123456789, so an
    // unrounded point would fail.
    EXPECT_NEAR(w.points[0].x, c.point_a, 1e-15) << c.name;
  }
  EXPECT_EQ(welded(csg_t({poly({{1e-11, 0, 0}, {1, 0, 0}, {0, 1, 0}})})).points[0].x, 0.0);
}

TEST(Weld, DegenerateAndNonFiniteCornersAreKept) {
  double const inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  csg_t const mesh({poly({{0, 0, 0}, {1e-12, 0, 0}, {1, 0, 0}, {0, 1, 0}}),
                    poly({{inf, 0, 0}, {nan, 0, 0}, {inf, 0, 0}, {nan, 0, 0}, {0, 0, 0}})});
  welded const w(mesh);
  // The corner at 1e-12 welds to point 0 and leaves a repeated index, which is not dropped. NaN
  // must also find its earlier point, although NaN never compares equal to itself.
  EXPECT_EQ(w.indices, (std::vector<std::vector<std::uint64_t>>{{0, 0, 1, 2}, {3, 4, 3, 4, 0}}));
  EXPECT_TRUE(std::isinf(w.points[3].x));
  EXPECT_TRUE(std::isnan(w.points[4].x));
  std::string const text = csg_to_x3d(mesh);
  EXPECT_NE(text.find("coordIndex='0 0 1 2 -1 3 4 3 4 0 -1 '"), std::string::npos);
  EXPECT_NE(text.find(" inf 0.00 0.00 nan 0.00 0.00 '"), std::string::npos);
}

} // namespace
