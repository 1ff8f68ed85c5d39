// BSP trees and the boolean operations built on them.
//
// Layout for speed: the boolean operations copy their operands once into a
// pool of polygons, each with a bounding sphere, and the trees hold pool
// indices. Lists of indices move cheaply; a list partitioned by a node keeps
// its back part in its own storage (compacted in place), so an item that
// descends a long chain of nodes costs no allocation per level; and the
// sphere classifies most polygons against a plane without reading their
// corners. Only the pieces of a cut polygon are new polygons. Every walk runs
// on an explicit work stack.
#include "scattering/csg/csg.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <new>
#include <utility>

#include "core/errors.hpp"

namespace kestro::scattering::csg {

void vertex_t::flip() {
  if (has_normal) normal = -normal;
}

void plane_t::flip() {
  normal = -normal;
  w = -w;
}

namespace {

/// The power of two that brings `reach`, a largest coordinate magnitude, into
/// [0.5, 1); 1 when `reach` is zero, infinite or not a number. Products and
/// squares of coordinates scaled by it neither overflow nor underflow, and
/// scaling by a power of two is exact, so a computation on scaled corners
/// gives the bits of the same computation with unbounded exponents.
double unit_scale(double reach) {
  if (!(reach > 0.0) || !std::isfinite(reach)) return 1.0;
  int exponent = 0;
  std::frexp(reach, &exponent);
  return std::ldexp(1.0, -std::max(exponent, -1020));
}

/// unit_scale of the largest corner coordinate of `v` (coordinates that are
/// not numbers are passed over; they make every result below not a number).
double corner_scale(std::vector<vertex_t> const& v) {
  double reach = 0.0;
  for (vertex_t const& c : v) reach = std::max({reach, std::fabs(c.pos.x), std::fabs(c.pos.y), std::fabs(c.pos.z)});
  return unit_scale(reach);
}

/// Whether a square of lengths (or an area) computed on unscaled corners is
/// far from overflow and underflow, so that it has the bits the computation on
/// scaled corners gives: ordinary polygons take this direct way.
inline bool unscaled_is_exact(double square) { return square > 0x1p-600 && square < 0x1p+600; }

/// Newell's normal of the corner loop with every corner scaled by `scale`,
/// taken about the first corner: twice the polygon's area times its unit
/// normal, times scale squared. Every corner counts, so repeated or collinear
/// leading corners (a pyramid's apex, a sliver) do not matter.
inline vector_t newell_normal(std::vector<vertex_t> const& v, double scale) {
  vector_t const o = v[0].pos * scale;
  double nx = 0.0, ny = 0.0, nz = 0.0;
  std::size_t const n = v.size();
  for (std::size_t i = 0; i < n; ++i) {
    vector_t const a = v[i].pos * scale - o;
    vector_t const b = v[(i + 1) % n].pos * scale - o;
    nx += (a.y - b.y) * (a.z + b.z);
    ny += (a.z - b.z) * (a.x + b.x);
    nz += (a.x - b.x) * (a.y + b.y);
  }
  return vector_t(nx, ny, nz);
}

/// The plane of the corners: Newell's normal, computed on scaled corners when
/// the polygon is so huge or so tiny that it would overflow or underflow
/// otherwise, and normalised.
plane_t plane_from_corners(std::vector<vertex_t> const& v) {
  vector_t n = newell_normal(v, 1.0);
  if (!unscaled_is_exact(dot(n, n))) n = newell_normal(v, corner_scale(v));
  double const length = std::sqrt(dot(n, n));
  n = vector_t(n.x / length, n.y / length, n.z / length);
  double w = dot(n, v[0].pos);
  if (!std::isfinite(w)) w = dot(n, v[0].pos * 0.25) * 4.0;  // a sum that overflowed on its way
  return plane_t(n, w);
}

/// `p` with every corner multiplied by the power of two `factor`, and its
/// plane taken anew from the corners (the same plane, scaled, where that is
/// exact; a finite one where the old offset did not fit a double).
polygon_t scaled(polygon_t&& p, double factor) {
  if (factor == 1.0) return std::move(p);
  for (vertex_t& v : p.vertices) v.pos = v.pos * factor;
  p.plane = plane_from_corners(p.vertices);
  return std::move(p);
}

} // namespace

polygon_t::polygon_t(std::vector<vertex_t> const& vertices_, ColorRGB color_) : vertices(vertices_), color(color_) {
  kestro_assert(vertices.size() >= 3, "wrong number of vertices, expected >=3");
  plane = plane_from_corners(vertices);
}

polygon_t::polygon_t(std::vector<vertex_t>&& vertices_, ColorRGB color_)
    : vertices(std::move(vertices_)), color(color_) {
  kestro_assert(vertices.size() >= 3, "wrong number of vertices, expected >=3");
  plane = plane_from_corners(vertices);
}

void polygon_t::flip() {
  std::reverse(vertices.begin(), vertices.end());
  for (vertex_t& v : vertices) v.flip();
  plane.flip();
}

bool has_area(polygon_t const& polygon) {
  auto const& v = polygon.vertices;
  if (v.size() < 3) return false;
  // Both sides of the test are squares of lengths: measured on corners scaled
  // by one power of two, they scale alike and cannot overflow. Ordinary
  // polygons need no scaling.
  auto const measure = [&v](double scale, double& reach, double& area_squared) {
    vector_t const first = v[0].pos * scale;
    reach = 0.0;
    for (vertex_t const& corner : v) {
      vector_t const d = corner.pos * scale - first;
      reach = std::max(reach, dot(d, d));
    }
    vector_t const n = newell_normal(v, scale);
    area_squared = dot(n, n);
  };
  double reach = 0.0, area_squared = 0.0;
  measure(1.0, reach, area_squared);
  if (!unscaled_is_exact(reach) || !(area_squared == 0.0 || unscaled_is_exact(area_squared)))
    measure(corner_scale(v), reach, area_squared);
  // Also false when a coordinate is not a number or infinite.
  return std::sqrt(area_squared) > 1e-12 * reach;
}

namespace {

/// The largest finite corner coordinate magnitude of `mesh`.
double coordinate_reach(csg_t const& mesh) {
  double reach = 0.0;
  for (polygon_t const& p : mesh.polygons)
    for (vertex_t const& c : p.vertices)
      for (double x : {c.pos.x, c.pos.y, c.pos.z})
        if (std::isfinite(x)) reach = std::max(reach, std::fabs(x));
  return reach;
}

} // namespace

void drop_without_area(std::vector<polygon_t>& polygons) {
  std::erase_if(polygons, [](polygon_t const& p) { return !has_area(p); });
}

namespace {

using vertex_classes = std::vector<std::uint8_t>;

/// Class of the point `p` against `plane`: on it within `band`. Every point
/// gets one: a distance that is not a number fails both strict tests and
/// counts as lying on the plane.
inline std::uint8_t classify(plane_t const& plane, vector_t const& p, double band) {
  double const t = dot(plane.normal, p) - plane.w;
  if (t < -band) return plane_t::BACK;
  if (t > band) return plane_t::FRONT;
  return plane_t::COPLANAR;
}

/// Classifies every corner of `p` into `classes` (resized to the corner count)
/// and answers the polygon's type, the OR of the corner classes.
int classify_corners(plane_t const& plane, polygon_t const& p, double band, vertex_classes& classes) {
  std::size_t const n = p.vertices.size();
  classes.resize(n);
  int type = plane_t::COPLANAR;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t const c = classify(plane, p.vertices[i].pos, band);
    classes[i] = c;
    type |= c;
  }
  return type;
}

/// The point where the plane cuts the edge from `a` to `b`, whose ends lie
/// on either side of it, and in `s` its parameter along the edge.
vector_t crossing_point(plane_t const& plane, vector_t const& a, vector_t const& b, double& s) {
  vector_t const edge = b - a;
  s = (plane.w - dot(plane.normal, a)) / dot(plane.normal, edge);
  return a + edge * s;
}

/// Cuts a spanning polygon into its front and back corner lists. A corner on
/// the plane goes to both; each edge whose ends lie on opposite sides gets a
/// crossing corner in both.
void cut_corners(plane_t const& plane, polygon_t const& p, vertex_classes const& classes,
                 std::vector<vertex_t>& f, std::vector<vertex_t>& b) {
  std::size_t const n = p.vertices.size();
  f.reserve(n + 2);
  b.reserve(n + 2);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t const j = (i + 1) % n;
    std::uint8_t const ti = classes[i];
    std::uint8_t const tj = classes[j];
    vertex_t const& vi = p.vertices[i];
    vertex_t const& vj = p.vertices[j];
    if (ti != plane_t::BACK) f.push_back(vi);
    if (ti != plane_t::FRONT) b.push_back(vi);
    if ((ti | tj) == plane_t::SPANNING) {
      double s = 0.0;
      vertex_t crossing(crossing_point(plane, vi.pos, vj.pos, s));
      if (vi.has_normal) {
        crossing.normal = vi.normal + (vj.normal - vi.normal) * s;
        crossing.has_normal = true;
      }
      f.push_back(crossing);
      b.push_back(std::move(crossing));
    }
  }
}

/// The coplanar list a polygon in the band belongs to: front when its normal
/// agrees with the plane's (not-a-number and perpendicular count as back).
inline bool faces_along(plane_t const& plane, polygon_t const& p) { return dot(plane.normal, p.plane.normal) > 0; }

// ---------------------------------------------------------------------------
// Item stores. The tree algorithms below are written once over a store that
// says what a list item is:
//  - direct_store: the item is the polygon itself (the public bsp_node_t);
//  - pooled_store: the item is an index into a pool of polygons that also
//    keeps a bounding sphere per polygon (the boolean operations). Moving an
//    index is cheap, and the sphere classifies most polygons against a plane
//    without reading their corners.
// The direct store classifies with the band csg_epsilon, the pooled store
// with the band of the step its operation runs (see operation_t); for one
// band both give exactly the same classes, pieces and orders.

struct direct_store {
  using item_t = polygon_t;
  using node_t = bsp_node_t;

  static polygon_t& polygon(item_t& item) { return item; }
  static polygon_t const& polygon(item_t const& item) { return item; }
  static double band() { return csg_epsilon; }
  static int classify_item(plane_t const& plane, double, item_t const& item, vertex_classes& classes) {
    return classify_corners(plane, item, csg_epsilon, classes);
  }
  static item_t make(std::vector<vertex_t>&& corners, ColorRGB color) { return polygon_t(std::move(corners), color); }
};

/// A node over pool indices; the same shape as bsp_node_t.
struct pool_node_t {
  std::optional<plane_t> plane;
  std::unique_ptr<pool_node_t> front;
  std::unique_ptr<pool_node_t> back;
  std::vector<std::uint32_t> polygons;

  pool_node_t() = default;
  pool_node_t(pool_node_t const&) = delete;
  pool_node_t& operator=(pool_node_t const&) = delete;
  ~pool_node_t();
};

/// A sphere around a polygon's corners: centre and radius, the radius widened
/// by a rounding margin of 1e-12 times the size of the numbers involved, far
/// above the error of computing a corner's or the centre's distance from a
/// plane. The radius is not a number when a corner is not finite, which sends
/// every test to the per-corner path.
struct bounds_t {
  double x, y, z, reach;
};

bounds_t bounds_of(polygon_t const& p) {
  if (p.vertices.empty()) return {0.0, 0.0, 0.0, std::nan("")};
  vector_t lo = p.vertices[0].pos, hi = lo;
  for (vertex_t const& v : p.vertices) {
    lo = vector_t(std::min(lo.x, v.pos.x), std::min(lo.y, v.pos.y), std::min(lo.z, v.pos.z));
    hi = vector_t(std::max(hi.x, v.pos.x), std::max(hi.y, v.pos.y), std::max(hi.z, v.pos.z));
  }
  // Halves first, so that the centre of corners near the largest double is
  // finite; the squared distances are taken on corners scaled by a power of
  // two, so that a huge polygon keeps a finite radius.
  vector_t const centre = lo * 0.5 + hi * 0.5;
  auto const square_radius = [&p, &centre](double scale) {
    vector_t const scaled_centre = centre * scale;
    double r2 = 0.0;
    for (vertex_t const& v : p.vertices) {
      vector_t const d = v.pos * scale - scaled_centre;
      double const q = dot(d, d);
      if (!std::isfinite(q)) return q;  // no finite radius at this scale
      r2 = std::max(r2, q);
    }
    return r2;
  };
  double scale_down = 1.0;
  double r2 = square_radius(1.0);
  if (!(r2 == 0.0 || unscaled_is_exact(r2))) {
    scale_down = corner_scale(p.vertices);
    r2 = square_radius(scale_down);
  }
  double const radius = std::sqrt(r2) / scale_down;
  bool const finite =
      std::isfinite(centre.x) && std::isfinite(centre.y) && std::isfinite(centre.z) && std::isfinite(radius);
  double const scale = std::abs(centre.x) + std::abs(centre.y) + std::abs(centre.z) + radius + 1.0;
  return {centre.x, centre.y, centre.z, finite ? radius + 1e-12 * scale : std::nan("")};
}

/// The part of the sphere test that depends on the plane alone: the band
/// half-width plus the rounding margin of its offset.
inline double plane_margin(plane_t const& plane, double band) { return band + 1e-12 * std::abs(plane.w); }

struct pooled_store {
  using item_t = std::uint32_t;
  using node_t = pool_node_t;

  std::vector<polygon_t> polygons;
  std::vector<bounds_t> bounds;
  /// Half-width of the coplanar band of the step running (at `scale`).
  double coplanar_band = csg_epsilon;
  /// The power of two the operands' corners are multiplied by while the
  /// operation runs (1 but for operands near the largest double).
  double scale = 1.0;

  double band() const { return coplanar_band; }
  polygon_t& polygon(item_t item) { return polygons[item]; }
  polygon_t const& polygon(item_t item) const { return polygons[item]; }

  /// Per-corner classes are needed only when the sphere straddles the band
  /// widened by a rounding margin far above the error of either computation;
  /// outside it every corner has the class of the centre.
  int classify_item(plane_t const& plane, double margin, item_t item, vertex_classes& classes) const {
    bounds_t const& b = bounds[item];
    double const d = plane.normal.x * b.x + plane.normal.y * b.y + plane.normal.z * b.z - plane.w;
    double const reach = b.reach + margin;
    if (d > reach) return plane_t::FRONT;
    if (d < -reach) return plane_t::BACK;
    return classify_corners(plane, polygons[item], coplanar_band, classes);
  }

  item_t add(polygon_t&& p) {
    if (polygons.size() >= std::numeric_limits<item_t>::max()) throw std::bad_alloc();
    bounds.push_back(bounds_of(p));
    polygons.push_back(std::move(p));
    return static_cast<item_t>(polygons.size() - 1);
  }
  item_t make(std::vector<vertex_t>&& corners, ColorRGB color) { return add(polygon_t(std::move(corners), color)); }

  /// Pool indices of a copy of `list`.
  std::vector<item_t> adopt(std::vector<polygon_t> const& list) {
    polygons.reserve(polygons.size() + list.size());
    bounds.reserve(bounds.size() + list.size());
    std::vector<item_t> items;
    items.reserve(list.size());
    for (polygon_t const& p : list)
      if (has_area(p)) items.push_back(add(scaled(polygon_t(p), scale)));
    return items;
  }
};

/// Reusable buffers of one operation. Emptied item lists are kept for reuse,
/// so that a walk down a long chain of nodes allocates nothing per level.
template <class Store>
struct scratch_t {
  using item_t = typename Store::item_t;
  using node_t = typename Store::node_t;
  using list_t = std::vector<item_t>;
  vertex_classes classes;
  std::vector<std::pair<node_t const*, list_t>> clip_work;
  std::vector<node_t*> nodes;
  std::vector<node_t*> stack;
  std::vector<list_t> spare;

  /// An empty list, with capacity when one is spare.
  list_t take_list() {
    if (spare.empty()) return {};
    list_t list = std::move(spare.back());
    spare.pop_back();
    return list;
  }
  /// Keeps the storage of a list that is no longer needed.
  void recycle(list_t&& list) noexcept {
    if (list.capacity() == 0 || spare.size() >= 64) return;
    list.clear();
    try {
      spare.push_back(std::move(list));
    } catch (...) {  // only the spare list failed to grow: drop the storage
    }
  }
};

/// Partitions list[first..] by `plane`. Coplanar-front parts go to
/// `coplanar_front`, front parts to `front`; coplanar-back parts go to
/// `coplanar_back`, or, when that is null, stay in `list` like the back parts.
/// The items kept in `list` are compacted, in order, from index `first` on;
/// the list is cut after them.
template <class Store>
void partition(Store& store, plane_t const& plane, std::vector<typename Store::item_t>& list, std::size_t first,
               std::vector<typename Store::item_t>& coplanar_front,
               std::vector<typename Store::item_t>* coplanar_back, std::vector<typename Store::item_t>& front,
               scratch_t<Store>& s) {
  vertex_classes& classes = s.classes;
  // Lists without storage take a spare one before their first item.
  auto to = [&s](std::vector<typename Store::item_t>& target) -> std::vector<typename Store::item_t>& {
    if (target.capacity() == 0) target = s.take_list();
    return target;
  };
  std::size_t w = first;
  auto keep = [&](std::size_t i) {  // list[i] stays
    if (w != i) list[w] = std::move(list[i]);
    ++w;
  };
  std::size_t const n = list.size();
  double const margin = plane_margin(plane, store.band());
  for (std::size_t i = first; i < n; ++i) {
    auto& item = list[i];
    switch (store.classify_item(plane, margin, item, classes)) {
    case plane_t::COPLANAR:
      if (faces_along(plane, store.polygon(item)))
        to(coplanar_front).push_back(std::move(item));
      else if (coplanar_back)
        to(*coplanar_back).push_back(std::move(item));
      else
        keep(i);
      break;
    case plane_t::FRONT:
      to(front).push_back(std::move(item));
      break;
    case plane_t::BACK:
      keep(i);
      break;
    default: {
      std::vector<vertex_t> f, b;
      polygon_t const& p = store.polygon(item);
      cut_corners(plane, p, classes, f, b);
      ColorRGB const color = p.color;
      if (f.size() >= 3) {
        auto piece = store.make(std::move(f), color);
        to(front).push_back(std::move(piece));
      }
      if (b.size() >= 3) list[w++] = store.make(std::move(b), color);  // w <= i: the item is consumed
      break;
    }
    }
  }
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(w), list.end());
}

/// Appends `items` to `out`, moving them; the emptied list goes back to the
/// scratch buffers.
template <class Store>
void append_moved(std::vector<typename Store::item_t>& out, std::vector<typename Store::item_t>&& items,
                  scratch_t<Store>& s) {
  if (out.empty()) {
    s.recycle(std::move(out));
    out = std::move(items);
  } else {
    out.insert(out.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    s.recycle(std::move(items));
  }
}

/// Builds `list` into the tree at `root`. The work stack holds a node and the
/// list still to be built into it; the order in which sibling subtrees are
/// built does not change them.
template <class Store>
void build_tree(Store& store, typename Store::node_t& root, std::vector<typename Store::item_t>&& list,
                scratch_t<Store>& s) {
  using node_t = typename Store::node_t;
  using item_t = typename Store::item_t;
  struct task_t {
    node_t* node;
    std::vector<item_t> items;
    std::size_t begin;  // items before it are spent
  };
  std::vector<task_t> work;
  work.push_back({&root, std::move(list), 0});
  while (!work.empty()) {
    task_t task = std::move(work.back());
    work.pop_back();
    node_t* node = task.node;
    auto& items = task.items;
    // Walk down while one side goes on; push the back side when both do.
    while (task.begin < items.size()) {
      if (!node->plane) node->plane = store.polygon(items[task.begin]).plane;
      node->polygons.push_back(std::move(items[task.begin]));
      std::vector<item_t> front;
      std::size_t const rest = task.begin + 1;
      partition(store, *node->plane, items, rest, node->polygons, &node->polygons, front, s);
      bool const go_back = items.size() > rest;
      if (!front.empty()) {
        if (!node->front) node->front = std::make_unique<node_t>();
        if (go_back) {
          if (!node->back) node->back = std::make_unique<node_t>();
          work.push_back({node->back.get(), std::move(items), rest});
        } else {
          s.recycle(std::move(items));
        }
        node = node->front.get();
        items = std::move(front);
        task.begin = 0;
      } else {
        s.recycle(std::move(front));
        if (!go_back) break;
        if (!node->back) node->back = std::make_unique<node_t>();
        node = node->back.get();
        task.begin = rest;
      }
    }
    s.recycle(std::move(items));
  }
}

/// Appends to `out` the parts of `list` outside the solid of `root`, in the
/// order of the recursive definition: at every node the front parts' results,
/// then the back parts'. The work stack pops the front task before the back
/// task of the same node, and a task's own subtasks before anything below it.
template <class Store>
void clip_polygons(Store& store, typename Store::node_t const& root, std::vector<typename Store::item_t>&& list,
                   std::vector<typename Store::item_t>& out, scratch_t<Store>& s) {
  using item_t = typename Store::item_t;
  auto& work = s.clip_work;
  std::size_t const base = work.size();
  work.emplace_back(&root, std::move(list));
  while (work.size() > base) {
    auto const* node = work.back().first;
    std::vector<item_t> items = std::move(work.back().second);
    work.pop_back();
    // Walk down while one side goes on; push the back side when both do.
    while (node) {
      if (!node->plane) {
        append_moved(out, std::move(items), s);
        break;
      }
      std::vector<item_t> front;
      partition(store, *node->plane, items, 0, front, nullptr, front, s);
      // `items` now holds the coplanar-back and back parts; without a back
      // child they lie inside the solid and are dropped.
      bool const go_front = node->front && !front.empty();
      bool const go_back = node->back && !items.empty();
      if (!node->front) append_moved(out, std::move(front), s);
      if (go_front) {
        if (go_back) work.emplace_back(node->back.get(), std::move(items));
        else s.recycle(std::move(items));
        node = node->front.get();
        items = std::move(front);
      } else {
        s.recycle(std::move(front));
        node = go_back ? node->back.get() : nullptr;
      }
    }
    s.recycle(std::move(items));
  }
}

/// Every node of the tree, in pre-order (node, front, back).
template <class Node, class Scratch>
std::vector<Node*>& collect_nodes(Node& root, Scratch& s) {
  auto& stack = s.stack;
  stack.assign(1, &root);
  s.nodes.clear();
  while (!stack.empty()) {
    Node* node = stack.back();
    stack.pop_back();
    s.nodes.push_back(node);
    if (node->back) stack.push_back(node->back.get());
    if (node->front) stack.push_back(node->front.get());
  }
  return s.nodes;
}

template <class Store>
void clip_to(Store& store, typename Store::node_t& tree, typename Store::node_t const& other, scratch_t<Store>& s) {
  for (auto* node : collect_nodes(tree, s)) {
    if (node->polygons.empty()) continue;
    std::vector<typename Store::item_t> out = s.take_list();
    clip_polygons(store, other, std::move(node->polygons), out, s);
    node->polygons = std::move(out);
  }
}

template <class Store>
void invert_tree(Store& store, typename Store::node_t& tree, scratch_t<Store>& s) {
  for (auto* node : collect_nodes(tree, s)) {
    for (auto& item : node->polygons) store.polygon(item).flip();
    if (node->plane) node->plane->flip();
    std::swap(node->front, node->back);
  }
}

/// Moves every item out of the tree, in pre-order.
template <class Store>
std::vector<typename Store::item_t> take_all(typename Store::node_t& tree, scratch_t<Store>& s) {
  std::vector<typename Store::item_t> out;
  for (auto* node : collect_nodes(tree, s)) {
    append_moved(out, std::move(node->polygons), s);
    node->polygons.clear();
  }
  return out;
}

/// Destroys a subtree without recursion: rotations turn it into a chain along
/// `back`, whose nodes are then freed one by one. Allocates nothing.
template <class Node>
void destroy_subtree(std::unique_ptr<Node> node) noexcept {
  while (node) {
    if (node->front) {
      std::unique_ptr<Node> child = std::move(node->front);
      node->front = std::move(child->back);
      child->back = std::move(node);
      node = std::move(child);
    } else {
      std::unique_ptr<Node> next = std::move(node->back);
      node.reset();
      node = std::move(next);
    }
  }
}

pool_node_t::~pool_node_t() {
  destroy_subtree(std::move(front));
  destroy_subtree(std::move(back));
}

/// Six times the signed volume enclosed by the polygons, with every corner
/// multiplied by the power of two `scale`: the sum of the fan tetrahedra of
/// every polygon against the mesh's first corner.
double signed_volume_x6(std::vector<polygon_t> const& polygons, double scale = 1.0) {
  vector_t const* origin = nullptr;
  double sum = 0.0;
  for (polygon_t const& p : polygons) {
    std::size_t const n = p.vertices.size();
    if (n < 3) continue;
    if (!origin) origin = &p.vertices[0].pos;
    vector_t const o = *origin * scale;
    vector_t const a = p.vertices[0].pos * scale - o;
    for (std::size_t i = 1; i + 1 < n; ++i)
      sum += dot(a, cross(p.vertices[i].pos * scale - o, p.vertices[i + 1].pos * scale - o));
  }
  return sum;
}

/// A boolean result keeps the orientation its tree steps gave it: a bounded
/// result faces out, an unbounded one (beside complements) faces into the
/// space it leaves out, so its signed volume is negative.
csg_t finish(std::vector<polygon_t>&& polygons) { return csg_t(std::move(polygons)); }

/// The power of two that brings operands reaching `reach` down to about
/// 2^400 when they reach past 2^500, else 1. Then no distance, square or
/// crossing of an operation overflows, and the band keeps its share of the
/// coordinates; what it loses are coordinates below 2^-600 of the largest,
/// far inside the band.
double operation_scale(double reach) { return reach > 0x1p500 ? unit_scale(reach) * 0x1p400 : 1.0; }

/// The two trees of one boolean operation over a shared pool.
struct operation_t {
  pooled_store store;
  scratch_t<pooled_store> s;
  pool_node_t a, b;

  /// Each operand's tree is built with the band of its own corners, as it
  /// compares the operand's polygons with its own planes only; the steps
  /// that compare one operand with the other use the band of both. So a
  /// small body beside a far larger one (a unit cube and a box reaching
  /// 1e12, a thin foil and a body far off) keeps its faces apart instead of
  /// falling into one node, which would make it a half-space.
  operation_t(csg_t const& first, csg_t const& second) {
    double const reach_first = coordinate_reach(first);
    double const reach_second = coordinate_reach(second);
    double const reach_both = std::max(reach_first, reach_second);
    store.scale = operation_scale(reach_both);
    auto const band_of = [this](double reach) { return csg_epsilon + 1e-12 * reach * store.scale; };
    store.coplanar_band = band_of(reach_first);
    build_tree(store, a, store.adopt(first.polygons), s);
    store.coplanar_band = band_of(reach_second);
    build_tree(store, b, store.adopt(second.polygons), s);
    store.coplanar_band = band_of(reach_both);
  }
  void clip(pool_node_t& tree, pool_node_t const& other) { clip_to(store, tree, other, s); }
  void invert(pool_node_t& tree) { invert_tree(store, tree, s); }
  /// All of b's polygons built into a.
  void merge_b_into_a() {
    std::vector<std::uint32_t> items = take_all(b, s);
    std::erase_if(items, [this](std::uint32_t i) { return !has_area(store.polygons[i]); });
    build_tree(store, a, std::move(items), s);
  }
  /// The mesh of a's polygons.
  csg_t result() {
    std::vector<std::uint32_t> const items = take_all(a, s);
    std::vector<polygon_t> out;
    out.reserve(items.size());
    for (std::uint32_t i : items) out.push_back(scaled(std::move(store.polygons[i]), 1.0 / store.scale));
    return finish(std::move(out));
  }
};

} // namespace

template <class Polygon>
void plane_t::splitPolygon(Polygon const& polygon, std::vector<Polygon>& coplanarFront,
                           std::vector<Polygon>& coplanarBack, std::vector<Polygon>& front,
                           std::vector<Polygon>& back) const {
  vertex_classes classes;
  switch (classify_corners(*this, polygon, csg_epsilon, classes)) {
  case COPLANAR:
    (faces_along(*this, polygon) ? coplanarFront : coplanarBack).push_back(polygon);
    break;
  case FRONT:
    front.push_back(polygon);
    break;
  case BACK:
    back.push_back(polygon);
    break;
  default: {
    std::vector<vertex_t> f, b;
    cut_corners(*this, polygon, classes, f, b);
    if (f.size() >= 3) front.emplace_back(std::move(f), polygon.color);
    if (b.size() >= 3) back.emplace_back(std::move(b), polygon.color);
    break;
  }
  }
}

template void plane_t::splitPolygon<polygon_t>(polygon_t const&, std::vector<polygon_t>&, std::vector<polygon_t>&,
                                               std::vector<polygon_t>&, std::vector<polygon_t>&) const;

bsp_node_t::bsp_node_t(std::vector<polygon_t> const& list) {
  if (!list.empty()) build(list);
}

bsp_node_t::bsp_node_t(std::vector<polygon_t>&& list) {
  if (!list.empty()) build(std::move(list));
}

bsp_node_t::~bsp_node_t() {
  polygons.clear();
  destroy_subtree(std::move(back));
  destroy_subtree(std::move(front));
}

void bsp_node_t::build(std::vector<polygon_t> list) {
  drop_without_area(list);
  direct_store store;
  scratch_t<direct_store> s;
  build_tree(store, *this, std::move(list), s);
}

std::vector<polygon_t> bsp_node_t::clipPolygons(std::vector<polygon_t> list) const {
  direct_store store;
  scratch_t<direct_store> s;
  std::vector<polygon_t> out;
  clip_polygons(store, *this, std::move(list), out, s);
  return out;
}

void bsp_node_t::clipTo(bsp_node_t const& other) {
  direct_store store;
  scratch_t<direct_store> s;
  clip_to(store, *this, other, s);
}

std::vector<polygon_t> bsp_node_t::allPolygons() const {
  std::vector<polygon_t> out;
  std::vector<bsp_node_t const*> stack{this};
  while (!stack.empty()) {
    bsp_node_t const* node = stack.back();
    stack.pop_back();
    out.insert(out.end(), node->polygons.begin(), node->polygons.end());
    if (node->back) stack.push_back(node->back.get());
    if (node->front) stack.push_back(node->front.get());
  }
  return out;
}

void bsp_node_t::invert() {
  direct_store store;
  scratch_t<direct_store> s;
  invert_tree(store, *this, s);
}

csg_t csg_complement(csg_t const& mesh) {
  csg_t result = mesh;
  for (polygon_t& p : result.polygons) p.flip();
  result.whole_space = result.polygons.empty() && !mesh.whole_space;
  return result;
}

bool contains_far_points(csg_t const& mesh) {
  if (mesh.polygons.empty()) return mesh.whole_space;
  double const scale = unit_scale(coordinate_reach(mesh));
  return signed_volume_x6(mesh.polygons, scale) < 0.0;
}

namespace {

bool is_whole(csg_t const& mesh) { return mesh.polygons.empty() && mesh.whole_space; }

/// A boolean of two meshes with polygons whose trees left no polygon has no
/// boundary: the whole space when the set operation holds for the points far
/// from both operands (`far_points`), else the empty set.
csg_t without_boundary(bool far_points) { return far_points ? csg_t::whole() : csg_t(); }

} // namespace

void csg_t::ensureOutwardNormals() {
  if (polygons.empty()) return;
  if (signed_volume_x6(polygons) < 0.0)
    for (polygon_t& p : polygons) p.flip();
}

csg_t csg_union(csg_t const& a, csg_t const& b) {
  if (is_whole(a) || is_whole(b)) return csg_t::whole();
  if (a.polygons.empty()) return finish(std::vector<polygon_t>(b.polygons));
  if (b.polygons.empty()) return finish(std::vector<polygon_t>(a.polygons));
  operation_t op(a, b);
  op.clip(op.a, op.b);
  op.clip(op.b, op.a);
  op.invert(op.b);
  op.clip(op.b, op.a);
  op.invert(op.b);
  op.merge_b_into_a();
  csg_t r = op.result();
  if (r.polygons.empty()) return without_boundary(contains_far_points(a) || contains_far_points(b));
  return r;
}

csg_t csg_t::operator-(csg_t const& other) const {
  if (polygons.empty()) return whole_space ? csg_complement(other) : csg_t();
  if (other.polygons.empty()) return other.whole_space ? csg_t() : finish(std::vector<polygon_t>(polygons));
  operation_t op(*this, other);
  op.invert(op.a);
  op.clip(op.a, op.b);
  op.clip(op.b, op.a);
  op.invert(op.b);
  op.clip(op.b, op.a);
  op.invert(op.b);
  op.merge_b_into_a();
  op.invert(op.a);
  csg_t r = op.result();
  if (r.polygons.empty()) return without_boundary(contains_far_points(*this) && !contains_far_points(other));
  return r;
}

csg_t csg_t::operator*(csg_t const& other) const {
  if (polygons.empty()) return whole_space ? other : csg_t();
  if (other.polygons.empty()) return other.whole_space ? *this : csg_t();
  operation_t op(*this, other);
  op.invert(op.a);
  op.clip(op.b, op.a);
  op.invert(op.b);
  op.clip(op.a, op.b);
  op.clip(op.b, op.a);
  op.merge_b_into_a();
  op.invert(op.a);
  csg_t r = op.result();
  if (r.polygons.empty()) return without_boundary(contains_far_points(*this) && contains_far_points(other));
  return r;
}

} // namespace kestro::scattering::csg
