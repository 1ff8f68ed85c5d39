// The X3D text of a mesh: one Shape with an IndexedFaceSet, its welded
// Coordinate points and one Color per face.
//
//   std::string text = kestro::scattering::csg::csg_to_x3d(mesh);
#pragma once

#include <string>

#include "scattering/csg/csg.hpp"

namespace kestro::scattering::csg {

/// Added to every coordinate before it is rounded to ten decimals for the weld
/// key, and taken off again when the point is read back.
inline constexpr double x3d_weld_offset = 1.23456789;

/// The six-line X3D fragment of `mesh`: corners welded by
/// csg_t::toVerticesAndPolygons, coordinates printed with two decimals in fixed
/// notation (never an exponent), one colour triple per polygon. A mesh without
/// polygons, the empty set or the whole space alike, gives the frame with
/// empty lists. Raises nothing but std::bad_alloc.
std::string csg_to_x3d(csg_t const& mesh);

} // namespace kestro::scattering::csg
