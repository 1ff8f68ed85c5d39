// Polygon meshes of the primitive bodies, computed from plain numbers: the
// bodies read their parameters and settings and hand the current values here.
//
//   pose_t pose;                                   // at the origin, unrotated
//   csg::csg_t s = sphere_mesh(1.0, {}, 16, 8, "FFFFFF");     // 224 triangles
//   csg::csg_t c = cylinder_mesh(1.0, 2.0, pose, 16, "FF0000"); // 48 polygons
//
// Every polygon's plane faces out of the body (for positive sizes), and every
// polygon carries the colour parsed from the colour text. The text is parsed
// once per mesh, and only when the mesh has a polygon, so an empty mesh never
// fails on its colour (a mesh that has polygons does, even when the body then
// finds that it encloses no volume and drops them). A mesh whose polygon count could not fit in this
// machine's memory is refused with std::bad_alloc before anything is built.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "scattering/csg/csg.hpp"
#include "scattering/csg/pose.hpp"

namespace kestro::scattering::geometry {

/// Sphere of radius `radius` around `centre`, with the pole axis along y
/// (top pole at centre + (0, radius, 0)). `slices` divide the full turn about
/// the pole axis, `stacks` the half turn from pole to pole. Triangles, in this
/// order: the `slices` triangles of the top cap, those of the bottom cap, then
/// the band between them row by row, two per cell, 2·slices·(stacks − 1) in
/// all. No triangle without area is listed. Every corner has a normal (its
/// direction from the centre). `slices` < 1 or `stacks` < 2 give an empty mesh.
csg::csg_t sphere_mesh(double radius, csg::vector_t const& centre, int slices, int stacks,
                       std::string const& color);

/// Cylinder of radius `radius` whose axis is the local z axis, from
/// z = −height/2 to z = +height/2, placed by `pose`. Per slice, in slice order:
/// the bottom cap triangle, the side quadrilateral, the top cap triangle
/// (3·slices polygons). Every corner has a normal: cap corners the cap's
/// normal, side corners the radial direction. `slices` < 1 gives an empty mesh.
csg::csg_t cylinder_mesh(double radius, double height, pose_t const& pose, int slices, std::string const& color);

/// Cone whose axis is the local z axis, with its base circle of radius
/// `radius` at z = −height and its apex at z = +height (so it is 2·height
/// long), placed by `pose`. Per slice, in slice order: the base triangle, then
/// the side triangle (2·slices polygons). `slices` < 1 gives an empty mesh.
csg::csg_t cone_mesh(double height, double radius, pose_t const& pose, int slices, std::string const& color);

/// Explicit mesh: one polygon per face, in face order, whose corners are the
/// `points` named by the face's indices (in that order), placed by `pose`;
/// corners carry no normal; faces without area (csg::has_area) are left out.
/// No faces give an empty mesh. Throws kestro_exc
/// "face index out of range" for an index that names no point (before any
/// polygon is made) and "wrong number of vertices, expected >=3" for a face of
/// fewer than three indices.
csg::csg_t explicit_mesh(std::vector<csg::vector_t> const& points,
                         std::vector<std::vector<std::uint64_t>> const& faces, pose_t const& pose,
                         std::string const& color);

/// Whether `mesh` encloses a volume: its mean thickness (volume over surface
/// area) is larger than the booleans' tolerance, csg_epsilon plus 1e-12 times
/// its largest coordinate. A flat, empty, infinite or thinner mesh does not;
/// a long thin or a huge one does.
bool encloses_volume(csg::csg_t const& mesh);

/// Reserves room for `count` polygons of about `corners` corners each in
/// `polygons`. Throws std::bad_alloc, without allocating, when that much
/// cannot be represented or exceeds this machine's physical memory.
void reserve_polygons(std::vector<csg::polygon_t>& polygons, std::uint64_t count, std::uint64_t corners);

} // namespace kestro::scattering::geometry
