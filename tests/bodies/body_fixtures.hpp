// Small helpers shared by the body tests: bodies over free parameters, and
// the geometric properties (welded points, centroids, signed volume) the tests
// check meshes by.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/entities/parameter.hpp"
#include "scattering/bodies/boolean_nodes.hpp"
#include "scattering/bodies/builders.hpp"
#include "scattering/bodies/primitives.hpp"
#include "scattering/csg/csg.hpp"
#include "scattering/geometry.hpp"
#include "scattering/vertex.hpp"
#include "standins/impl/free_parameter.hpp"

namespace kestro::bodies_test {

using core::parameter_t;
using scattering::geometry_t;
using scattering::vertex_t;
using scattering::csg::csg_t;
using scattering::csg::polygon_t;
using scattering::csg::vector_t;
namespace geo = scattering::geometry;

/// A free parameter with wide bounds.
inline parameter_t free(double value, std::string name = "p") {
  // The bounds include negative values on purpose of use: a test can set a size to -4 and see the
  // mesh refuse it, without the parameter refusing first.
  return standins::free_parameter(std::move(name), value, -1e9, 1e9);
}

/// Sets the value of a free parameter (fires its 101).
inline void set(parameter_t const& p, double value) { p.impl->set_value(value, false, false); }

// Each call makes three new parameters, so two points with equal coordinates still share nothing.
inline vertex_t point(double x, double y, double z) { return kestro::vertex(free(x), free(y), free(z)); }

// The default position is evaluated anew on each call, so boxes made without one do not share
// position parameters.
inline geometry_t box(double wx, double wy, double wz, vertex_t position = point(0, 0, 0),
                      std::string color = "FFFFFF") {
  return kestro::gbox(free(wx), free(wy), free(wz), std::move(color), "Box", "", std::move(position), free(0),
                      free(0), free(0));
}

// Position comes before the counts here but after them in the constructor below, so arguments
// cannot be copied across in the same order.
inline geometry_t sphere(double radius, vertex_t position = point(0, 0, 0), int slices = 16, int stacks = 8,
                         std::string color = "FFFFFF") {
  return geometry_t(std::make_unique<geo::sphere_h<geometry_t>>(free(radius), slices, stacks,
                                                                std::move(position), std::move(color)));
}

// Radius comes first here, whereas `cone` takes the height first.
inline geometry_t cylinder(double radius, double height, int slices = 16) {
  return geometry_t(std::make_unique<geo::cylinder_h<geometry_t>>(free(radius), free(height), point(0, 0, 0),
                                                                  free(0), free(0), free(0), slices,
                                                                  std::string("FFFFFF")));
}

inline geometry_t cone(double height, double radius, int slices = 16) {
  return geometry_t(std::make_unique<geo::cone_h<geometry_t>>(free(height), free(radius), point(0, 0, 0), free(0),
                                                              free(0), free(0), slices,
                                                              std::string("FFFFFF")));
}

// The node class is named without its argument, as in `node<geo::geometry_sum_h>(a, b)`.
template <template <class> class Node>
geometry_t node(geometry_t const& a, geometry_t const& b) {
  // The copied handles share their implementations with `a` and `b`, so later changes to either
  // operand reach the node.
  return geometry_t(std::make_unique<Node<geometry_t>>(geometry_t(a), geometry_t(b)));
}

inline geometry_t complement(geometry_t const& a) {
  return geometry_t(std::make_unique<geo::geometry_inverse_h<geometry_t>>(geometry_t(a)));
}

// The handle must have an implementation. The mesh reflects the values at the time of the call, so
// tests call this again after a change.
inline csg_t mesh(geometry_t const& body) { return body.impl->csg(); }

/// The number of points the X3D writer welds the mesh's corners into.
inline std::size_t welded_points(csg_t const& m) {
  std::vector<vector_t> points;
  std::vector<std::vector<std::uint64_t>> indices;
  std::vector<scattering::ColorRGB> colors;
  // The call fills all three lists, although only the number of points is used.
  m.toVerticesAndPolygons(points, indices, colors);
  return points.size();
}

// This is the mean of the corners, not the centre of area, and it needs at least one vertex to
// divide by.
inline vector_t centroid(polygon_t const& p) {
  vector_t c;
  for (auto const& v : p.vertices) c = c + v.pos;
  return c * (1.0 / static_cast<double>(p.vertices.size()));
}

/// Signed volume enclosed by the mesh (positive for a closed mesh whose
/// polygons face out).
inline double volume(csg_t const& m) {
  // Each polygon is split into a fan from its first corner, so corners 0 to 3 give triangles 0-1-2
  // and 0-2-3. Each triple product is six times the signed volume of the tetrahedron to the
  // origin, hence the final division. A 4 by 2 by 2 box sums to 96 and gives 16.
  double six = 0.0;
  for (auto const& p : m.polygons)
    for (std::size_t i = 1; i + 1 < p.vertices.size(); ++i)
      six += dot(p.vertices[0].pos, cross(p.vertices[i].pos, p.vertices[i + 1].pos));
  return six / 6.0;
}

/// Identities of the handles that iterate_entities visits, in order.
inline std::vector<unsigned long> walk(geometry_t& body, int depth) {
  std::vector<unsigned long> seen;
  body.iterate_entities(
      [&seen](core::entity_interface_t<parameter_t, core::variable_t, core::setting_t>* e) {
        // The identity is read through the event dispatcher interface, so the visited entity has
        // to implement that as well for the cast to succeed.
        seen.push_back(dynamic_cast<core::event_dispatcher_interface_t*>(e)->get_hash_int());
      },
      depth);
  return seen;
}

// The tolerance applies to each axis separately and is inclusive; a NaN coordinate makes the
// result false.
inline bool near(vector_t const& a, vector_t const& b, double tolerance = 1e-12) {
  return std::fabs(a.x - b.x) <= tolerance && std::fabs(a.y - b.y) <= tolerance && std::fabs(a.z - b.z) <= tolerance;
}

} // namespace kestro::bodies_test
