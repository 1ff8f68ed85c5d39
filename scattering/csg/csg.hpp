// Constructive solid geometry on binary space partitioning trees.
//
// A solid is given by its boundary polygons; the side a polygon's plane normal
// points to is the outside. The boolean operations build a tree over each
// operand, clip the trees against each other and collect what is left:
//
//   csg_t a = ..., b = ...;         // closed meshes, normals pointing out
//   csg_t u = csg_union(a, b);
//   csg_t d = a - b;
//   csg_t i = a * b;
//
// Every operation copies its operands and leaves them unchanged, also when it
// fails (std::bad_alloc). The tree walks use explicit work stacks, so trees as
// deep as their polygon count are fine.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "scattering/csg/color.hpp"
#include "scattering/csg/vector.hpp"

namespace kestro::scattering::csg {

/// Classification tolerance: a point within [-csg_epsilon, +csg_epsilon] of a
/// plane lies on it. The boolean operations widen the band to csg_epsilon
/// plus 1e-12 times the largest coordinate magnitude of the corners compared,
/// so that it grows as the rounding of a distance does: an operand's own tree
/// is built with the band of its own corners, and the steps that compare one
/// operand with the other use the band of both.
inline constexpr double csg_epsilon = 1e-10;

/// A mesh corner. `normal` is meaningful only when `has_normal` is set and is
/// all zero otherwise. Normals are carried through splits (interpolated) and
/// flips (negated); no decision of the engine reads them.
class vertex_t {
public:
  vector_t pos;
  vector_t normal;
  bool has_normal = false;

  vertex_t() = default;
  /// A corner without a normal.
  explicit vertex_t(vector_t const& pos_) : pos(pos_) {}
  /// A corner with a normal.
  vertex_t(vector_t const& pos_, vector_t const& normal_) : pos(pos_), normal(normal_), has_normal(true) {}
  vertex_t(vertex_t const&) = default;
  vertex_t(vertex_t&&) = default;
  vertex_t& operator=(vertex_t const&) = default;
  vertex_t& operator=(vertex_t&&) = default;
  virtual ~vertex_t() = default;

  /// Negates the normal when there is one.
  void flip();
};

class polygon_t;

/// An oriented plane: the points p with normal·p == w. `normal` has unit length
/// for a plane made from a polygon with area; one made from a polygon without
/// area has components that are not numbers and classifies every point as
/// lying on it (such polygons never enter a tree: see has_area).
class plane_t {
public:
  /// Classes of points and polygons; used as bit flags.
  enum PolyType { COPLANAR = 0, FRONT = 1, BACK = 2, SPANNING = 3 };

  vector_t normal;
  double w = 0.0;

  plane_t() = default;
  plane_t(vector_t const& normal_, double w_) : normal(normal_), w(w_) {}
  plane_t(plane_t const&) = default;
  plane_t(plane_t&&) = default;
  plane_t& operator=(plane_t const&) = default;
  plane_t& operator=(plane_t&&) = default;
  virtual ~plane_t() = default;

  /// Negates the normal and w.
  void flip();

  /// Appends `polygon` or its pieces to the lists: a polygon within the
  /// tolerance band to `coplanarFront` when its normal agrees with this plane's
  /// (dot product > 0), else to `coplanarBack`; one wholly in front to `front`,
  /// wholly behind to `back`; one on both sides is cut in two, each piece of at
  /// least three corners going to `front` or `back` with the polygon's colour.
  /// Every corner gets exactly one class; one whose distance is not a number
  /// counts as lying on the plane. The same list may be passed several times.
  /// Defined for `Polygon` = polygon_t.
  template <class Polygon>
  void splitPolygon(Polygon const& polygon, std::vector<Polygon>& coplanarFront, std::vector<Polygon>& coplanarBack,
                    std::vector<Polygon>& front, std::vector<Polygon>& back) const;
};

/// A coloured convex face. Invariants: at least three corners in boundary
/// order (the order fixes the orientation); `plane` is computed from all
/// corners at construction (Newell's method) and afterwards only negated by
/// flip().
class polygon_t {
public:
  std::vector<vertex_t> vertices;
  ColorRGB color;
  plane_t plane;

  /// Takes the corners and the colour; the plane normal is Newell's normal of
  /// the whole corner loop, normalised, w = normal·v0. Throws kestro_exc
  /// "wrong number of vertices, expected >=3" for fewer than three corners.
  polygon_t(std::vector<vertex_t> const& vertices_, ColorRGB color_);
  polygon_t(std::vector<vertex_t>&& vertices_, ColorRGB color_);
  polygon_t(polygon_t const&) = default;
  polygon_t(polygon_t&&) noexcept = default;
  polygon_t& operator=(polygon_t const&) = default;
  polygon_t& operator=(polygon_t&&) noexcept = default;
  virtual ~polygon_t() = default;

  /// Turns the face over: reverses the corner order, negates the corner
  /// normals that exist and negates the plane.
  void flip();
};

/// A polygon mesh. A closed mesh whose normals point out is a solid; one
/// whose normals all point in (a complement) is the unbounded set outside it.
/// A mesh without polygons has no boundary, so it is either the empty set or
/// the whole space, which `whole_space` tells.
class csg_t {
public:
  std::vector<polygon_t> polygons;
  /// Set only on a mesh without polygons that stands for the whole space (the
  /// complement of the empty set); clear on every mesh with polygons, whose
  /// polygons alone say what it covers.
  bool whole_space = false;

  csg_t() = default;
  explicit csg_t(std::vector<polygon_t> polygons_) : polygons(std::move(polygons_)) {}
  csg_t(csg_t const&) = default;
  csg_t(csg_t&&) noexcept = default;
  csg_t& operator=(csg_t const&) = default;
  csg_t& operator=(csg_t&&) noexcept = default;
  virtual ~csg_t() = default;

  /// The whole space: no polygons, `whole_space` set.
  static csg_t whole() {
    csg_t mesh;
    mesh.whole_space = true;
    return mesh;
  }

  /// This solid minus `other`. Results keep the orientation of the tree
  /// steps: bounded ones face out, unbounded ones (beside complements) have
  /// negative signed volume. Operands without polygons follow set algebra:
  /// A - {} is A, {} - B is empty, A - whole is empty, whole - B is the
  /// complement of B (csg_complement). A result without polygons is the whole
  /// space exactly when this operand contains the far points
  /// (contains_far_points) and `other` does not.
  csg_t operator-(csg_t const& other) const;
  /// The intersection of this solid and `other`: empty when either operand
  /// is the empty set, the other operand when one is the whole space. A
  /// result without polygons is the whole space exactly when both operands
  /// contain the far points.
  csg_t operator*(csg_t const& other) const;

  /// Turns a mesh whose signed volume is negative inside out as a whole
  /// (every polygon flipped), otherwise changes nothing. The boolean
  /// operations do not call it: an unbounded result (a complement) has
  /// negative volume by right. A mesh without polygons is left alone.
  void ensureOutwardNormals();

  /// Welds corners for output: `points` receives the distinct corner positions
  /// in first-seen order (as rounded by the weld key: each coordinate plus
  /// x3d_weld_offset printed with ten decimals), `indices` one list of point
  /// indices per polygon, `colors` one colour per polygon. The output vectors
  /// are expected empty; results are appended.
  void toVerticesAndPolygons(std::vector<vector_t>& points, std::vector<std::vector<std::uint64_t>>& indices,
                             std::vector<ColorRGB>& colors) const;
};

/// The union of two solids, oriented as the tree steps leave it. An empty
/// operand gives a copy of the other one, a whole-space operand the whole
/// space. A result without polygons is the whole space exactly when either
/// operand contains the far points.
csg_t csg_union(csg_t const& a, csg_t const& b);

/// The complement of `mesh`: a copy with every polygon flipped (facing into
/// the space `mesh` covers); the complement of the empty set is the whole
/// space and that of the whole space is empty.
csg_t csg_complement(csg_t const& mesh);

/// Whether `mesh` covers the points far from everything (it is unbounded): a
/// mesh without polygons when it is the whole space; one with polygons when
/// its signed volume is negative, as that of a complement is (its faces point
/// into the bounded region it leaves out). The volume is summed on corners
/// scaled by a power of two, so neither huge nor tiny meshes overflow or
/// underflow. A boolean of two meshes with polygons whose result has none has
/// no boundary; whether the set operation holds for the far points tells
/// whether that result is the empty set or the whole space.
bool contains_far_points(csg_t const& mesh);

/// Whether `polygon` has area: twice its area (the length of Newell's normal)
/// exceeds 1e-12 times the squared distance of its farthest corner from the
/// first, both measured on corners scaled by one power of two so that neither
/// overflows. False for fewer than three corners and for corners that are not
/// finite. Polygons without area are left out of every tree the operations
/// build, so they never become a cutting plane nor reach a result.
bool has_area(polygon_t const& polygon);

/// Erases the polygons without area (see has_area), keeping the order.
void drop_without_area(std::vector<polygon_t>& polygons);

/// A node of a BSP tree. `plane` is absent only in a node that was never given
/// a polygon; `polygons` are the ones lying in the plane; `front` and `back`
/// partition the space on either side. Owns its subtrees; not copyable.
/// Destruction and every walk are iterative.
class bsp_node_t {
public:
  std::optional<plane_t> plane;
  std::unique_ptr<bsp_node_t> front;
  std::unique_ptr<bsp_node_t> back;
  std::vector<polygon_t> polygons;

  bsp_node_t() = default;
  /// A tree built from a copy of `list` (see build); an empty list gives a
  /// tree without plane.
  explicit bsp_node_t(std::vector<polygon_t> const& list);
  /// The same, taking the list over.
  explicit bsp_node_t(std::vector<polygon_t>&& list);
  bsp_node_t(bsp_node_t const&) = delete;
  bsp_node_t& operator=(bsp_node_t const&) = delete;
  ~bsp_node_t();

  /// Adds polygons to the tree, leaving out those without area (has_area).
  /// The first one stays in this node unsplit (and
  /// sets the plane if there is none); each further one is split by the node's
  /// plane, coplanar pieces staying here, the others built into the front and
  /// back subtrees.
  void build(std::vector<polygon_t> list);

  /// The parts of `list` outside the solid of this tree, in tree order (front
  /// parts before back parts at every node). A tree without plane returns the
  /// list unchanged.
  std::vector<polygon_t> clipPolygons(std::vector<polygon_t> list) const;

  /// Replaces every node's polygons by their parts outside `other`'s solid.
  void clipTo(bsp_node_t const& other);

  /// Copies of all polygons in pre-order: node, front subtree, back subtree.
  std::vector<polygon_t> allPolygons() const;

  /// Turns the solid inside out: flips every polygon and plane and swaps the
  /// front and back subtrees of every node. A node without plane keeps none.
  void invert();
};

} // namespace kestro::scattering::csg
