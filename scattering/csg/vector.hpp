// The three-component vector of poses and meshes, with the few operations the
// pose functions and the CSG engine need.
//
//   kestro::scattering::csg::vector_t a(1, 0, 0), b(0, 1, 0);
//   auto n = cross(a, b);  // (0, 0, 1)
#pragma once

namespace kestro::scattering::csg {

/// A point or direction of three doubles. A plain value: no invariant, copied
/// freely. The destructor is virtual so that the type keeps the layout that
/// callers outside the engine were built against.
class vector_t {
public:
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;

  vector_t() = default;
  vector_t(double x_, double y_, double z_) : x(x_), y(y_), z(z_) {}
  vector_t(vector_t const&) = default;
  vector_t(vector_t&&) = default;
  vector_t& operator=(vector_t const&) = default;
  vector_t& operator=(vector_t&&) = default;
  virtual ~vector_t() = default;

  /// Component-wise negation; 0 becomes -0.
  vector_t operator-() const { return {-x, -y, -z}; }
};

inline vector_t operator+(vector_t const& a, vector_t const& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline vector_t operator-(vector_t const& a, vector_t const& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline vector_t operator*(vector_t const& a, double s) { return {a.x * s, a.y * s, a.z * s}; }
inline double dot(vector_t const& a, vector_t const& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline vector_t cross(vector_t const& a, vector_t const& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

} // namespace kestro::scattering::csg
