// Box and pyramid frustum bodies, built as explicit meshes (geometry_h) of
// eight vertices and six quadrilateral faces whose coordinates are parameter
// expressions of the sizes: a half (size / 2.0, one constant 2.0 shared by the
// halves of a body) or its negation (one per half, shared by its coordinates). A size
// changed later therefore moves the vertices, and the next mesh follows.
//
//   geometry_t box = kestro::gbox(wx, wy, wz, "FFFFFF", "Box", "", position, yaw, pitch, roll);
//
// Both bodies are centred on their local origin; the pose (position and the
// yaw, pitch and roll angles in degrees) is applied when a mesh is made.
// Vertex table, with half sizes ax, ay at the bottom (z = −az) and bx, by at
// the top (z = +az):
//   0 (−ax, −ay, −az)  1 (−ax, +ay, −az)  2 (−bx, +by, +az)  3 (−bx, −by, +az)
//   4 (+ax, −ay, −az)  5 (+ax, +ay, −az)  6 (+bx, +by, +az)  7 (+bx, −by, +az)
// Faces: (0 3 2 1) x−, (7 4 5 6) x+, (0 1 5 4) z−, (1 2 6 5) y+, (2 3 7 6) z+,
// (3 0 4 7) y−, each counter-clockwise seen from outside for positive sizes.
// Construction checks nothing: any value is accepted. Meshing refuses a size
// that is negative or not finite and a position or angle that is not finite
// (kestro_exc naming the body and the argument); a body without volume (a
// zero size, or a flat pyramid) meshes to the empty mesh, and faces without
// area (a pyramid's pointed top) are left out. A top larger than the bottom
// is a valid frustum.
#pragma once

#include <string>

#include "scattering/geometry.hpp"
#include "scattering/vertex.hpp"

namespace kestro {

/// A box of full extents wx, wy, wz along its local axes (half sizes
/// ax = bx = wx/2, ay = by = wy/2, az = wz/2), with the given colour, name and
/// notes. The parameters are shared, not copied.
scattering::geometry_t gbox(core::parameter_t wx, core::parameter_t wy, core::parameter_t wz, std::string color,
                            std::string name, std::string notes, scattering::vertex_t position,
                            core::parameter_t yaw, core::parameter_t pitch, core::parameter_t roll);

/// A pyramid frustum with a bottom face of wx_bot by wy_bot at
/// z = −height/2 and a top face of wx_top by wy_top at z = +height/2.
scattering::geometry_t gpyramid(core::parameter_t wx_bot, core::parameter_t wy_bot, core::parameter_t wx_top,
                                core::parameter_t wy_top, core::parameter_t height, std::string color,
                                std::string name, std::string notes, scattering::vertex_t position,
                                core::parameter_t yaw, core::parameter_t pitch, core::parameter_t roll);

} // namespace kestro
