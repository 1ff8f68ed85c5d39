// Box and pyramid builders: the X3D text of a box, the vertex and face
// tables, outward faces, the pose, and the name, notes and colour given.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bodies/body_fixtures.hpp"
#include "scattering/csg/x3d.hpp"

namespace kestro::bodies_test {
namespace {

using faces_type = geo::geometry_h<geometry_t>::faces_type;

// The cast throws std::bad_cast for a body of another kind. The body must not be empty, and the
// reference is valid only while its implementation lives.
geo::geometry_h<geometry_t>& explicit_body(geometry_t const& body) {
  return dynamic_cast<geo::geometry_h<geometry_t>&>(*body.impl);
}

/// The current coordinates of vertex `i` of an explicit-mesh body.
vector_t corner(geometry_t const& body, std::size_t i) {
  // `at` throws on an index beyond the table. The coordinates are evaluated at each call, so they
  // show the parameter values of that moment.
  vertex_t const& v = explicit_body(body).vertices.at(i);
  return vector_t((*v.x.impl)(), (*v.y.impl)(), (*v.z.impl)());
}

geometry_t pyramid(double wx_bot, double wy_bot, double wx_top, double wy_top, double height) {
  return kestro::gpyramid(free(wx_bot), free(wy_bot), free(wx_top), free(wy_top), free(height), "FFFFFF", "Pyramid",
                          "", point(0, 0, 0), free(0), free(0), free(0));
}

TEST(BoxBuilder, X3dTextOfTheTwoUnitBox) {
  // Points are numbered in the order the faces first use them, not by the vertex table. The first
  // face {0, 3, 2, 1} prints as 0 1 2 3, so the table's vertex 3 is point 1 here. Each face ends
  // with -1, and the six white triples are one colour per face.
  std::string const expected =
      "<Shape><Appearance><Material diffuseColor = '0.82 0.78 0.74'></Material></Appearance>\n"
      "<IndexedFaceSet colorPerVertex='false' coordIndex='"
      "0 1 2 3 -1 4 5 6 7 -1 0 3 6 5 -1 3 2 7 6 -1 2 1 4 7 -1 1 0 5 4 -1 '>\n"
      "<Coordinate point='"
      "-1.00 -1.00 -1.00 -1.00 -1.00 1.00 -1.00 1.00 1.00 -1.00 1.00 -1.00 "
      "1.00 -1.00 1.00 1.00 -1.00 -1.00 1.00 1.00 -1.00 1.00 1.00 1.00 '></Coordinate>\n"
      "<Color color='"
      "1.00 1.00 1.00 1.00 1.00 1.00 1.00 1.00 1.00 1.00 1.00 1.00 1.00 1.00 1.00 1.00 1.00 1.00 '></Color>\n"
      "</IndexedFaceSet>\n"
      "</Shape>\n";
  EXPECT_EQ(scattering::csg::csg_to_x3d(mesh(box(2, 2, 2))), expected);
}

TEST(BoxBuilder, VertexTableFacesAndOutwardFaceNormals) {
  // Three different sides make a swapped axis show up; the half sizes are 1, 2 and 3.
  geometry_t const b = box(2, 4, 6);
  std::vector<vector_t> const expected{{-1, -2, -3}, {-1, 2, -3}, {-1, 2, 3}, {-1, -2, 3},
                                       {1, -2, -3},  {1, 2, -3},  {1, 2, 3},  {1, -2, 3}};
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(near(corner(b, i), expected[i], 0.0)) << i;
  EXPECT_EQ(explicit_body(b).faces,
            (faces_type{{0, 3, 2, 1}, {7, 4, 5, 6}, {0, 1, 5, 4}, {1, 2, 6, 5}, {2, 3, 7, 6}, {3, 0, 4, 7}}));

  csg_t const m = mesh(b);
  // The normals follow the face table: -x, +x, -z, +y, +z, -y. Vertices 0, 1, 5 and 4, for
  // instance, all have z = -3.
  std::vector<vector_t> const normals{{-1, 0, 0}, {1, 0, 0}, {0, 0, -1}, {0, 1, 0}, {0, 0, 1}, {0, -1, 0}};
  ASSERT_EQ(m.polygons.size(), normals.size());
  for (std::size_t i = 0; i < normals.size(); ++i) {
    EXPECT_TRUE(near(m.polygons[i].plane.normal, normals[i])) << "face " << i;
    // With the origin at the centre, the offset of an outward plane is its distance from there,
    // which is the half size along its axis: 3 for the face at z = -3.
    EXPECT_DOUBLE_EQ(m.polygons[i].plane.w, std::fabs(dot(normals[i], vector_t(1, 2, 3)))) << "face " << i;
  }
  EXPECT_DOUBLE_EQ(volume(m), 48.0);
}

TEST(PyramidBuilder, FrustumVerticesAndPlanarOutwardFaces) {
  // The base is 2 by 2 at z = -1 and the top 1 by 1 at z = 1. Vertices 2 and 6 belong to the top.
  geometry_t const p = pyramid(2, 2, 1, 1, 2);
  EXPECT_TRUE(near(corner(p, 0), vector_t(-1, -1, -1), 0.0));
  EXPECT_TRUE(near(corner(p, 2), vector_t(-0.5, 0.5, 1), 0.0));
  EXPECT_TRUE(near(corner(p, 6), vector_t(0.5, 0.5, 1), 0.0));
  EXPECT_EQ(explicit_body(p).faces, explicit_body(box(1, 1, 1)).faces);

  csg_t const m = mesh(p);
  ASSERT_EQ(m.polygons.size(), 6u);
  for (polygon_t const& f : m.polygons) {
    EXPECT_GT(dot(f.plane.normal, centroid(f)), 0.0);
    // The sloping sides have four corners, which need not share a plane, so every corner is
    // checked against its face's plane.
    for (auto const& v : f.vertices) EXPECT_NEAR(dot(f.plane.normal, v.pos), f.plane.w, 1e-12);
  }
  // The value is 2/3 * 7 = 14/3.
  EXPECT_NEAR(volume(m), 2.0 / 3.0 * (4 + 1 + 2), 1e-12);  // h/3 (A1 + A2 + sqrt(A1 A2))
}

TEST(PyramidBuilder, EqualTopAndBottomGiveTheBox) {
  EXPECT_EQ(scattering::csg::csg_to_x3d(mesh(pyramid(2, 3, 2, 3, 4))),
            scattering::csg::csg_to_x3d(mesh(box(2, 3, 4))));
}

TEST(Builders, PoseTurnsThenPlacesTheBody) {
  geometry_t const b = kestro::gbox(free(4), free(2), free(2), "FFFFFF", "Box", "", point(10, 0, 0), free(90),
                                    free(0), free(0));
  // The bounds start far beyond the body, so the first vertex replaces both.
  vector_t lo(1e9, 1e9, 1e9), hi(-1e9, -1e9, -1e9);
  for (polygon_t const& f : mesh(b).polygons)
    for (auto const& v : f.vertices) {
      lo = vector_t(std::min(lo.x, v.pos.x), std::min(lo.y, v.pos.y), std::min(lo.z, v.pos.z));
      hi = vector_t(std::max(hi.x, v.pos.x), std::max(hi.y, v.pos.y), std::max(hi.z, v.pos.z));
    }
  // The turn by 90 degrees swaps the half sizes 2 and 1 in x and y, and the move then centres the
  // box at x = 10, which gives x from 9 to 11 and y from -2 to 2. Moving first would swing the box
  // away from the x axis.
  EXPECT_TRUE(near(lo, vector_t(9, -2, -1)));
  EXPECT_TRUE(near(hi, vector_t(11, 2, 1)));
}

TEST(Builders, NameNotesAndColourAreTheOnesGiven) {
  geometry_t const b = kestro::gbox(free(1), free(1), free(1), "#00FF00", "crate", "wooden", point(0, 0, 0), free(0),
                                    free(0), free(0));
  geometry_t const p = kestro::gpyramid(free(1), free(1), free(1), free(1), free(1), "", "tip", "", point(0, 0, 0),
                                        free(0), free(0), free(0));
  EXPECT_EQ(b.name(), "crate");
  EXPECT_EQ(b.notes(), "wooden");
  // The setting keeps the colour text as given, with its leading #, while the mesh holds the
  // parsed colour.
  EXPECT_EQ(explicit_body(b).color_setting.get<std::string>(), "#00FF00");
  EXPECT_FLOAT_EQ(mesh(b).polygons[0].color.g, 1.0f);
  EXPECT_EQ(p.name(), "tip");
  EXPECT_FLOAT_EQ(mesh(p).polygons[0].color.r, 1.0f);  // empty colour text is red
}

TEST(Builders, HalfSizesFollowTheSizeParameter) {
  parameter_t const wx = free(2);
  geometry_t const b =
      kestro::gbox(wx, free(2), free(2), "FFFFFF", "Box", "", point(0, 0, 0), free(0), free(0), free(0));
  set(wx, 4);
  // The vertices must follow the parameter after the box is built: a width of 4 puts all eight at
  // x = -2 or x = 2.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_DOUBLE_EQ(std::fabs(corner(b, i).x), 2.0) << i;
  EXPECT_DOUBLE_EQ(volume(mesh(b)), 16.0);
}

} // namespace
} // namespace kestro::bodies_test
