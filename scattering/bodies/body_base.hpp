// What every body class shares: its copy for cloning and its refusal of
// storage. Each body class derives from body_base over itself:
//
//   template <class G>
//   class sphere_h : public body_base<sphere_h<G>> { ... };
//
// body_base adds no data member and no virtual operation of its own.
#pragma once

#include "core/errors.hpp"
#include "scattering/geometry.hpp"

namespace kestro::scattering::geometry {

/// Implements do_clone, save and load for the body class `Derived`.
template <class Derived>
class body_base : public abc_geometry_i {
public:
  /// A new copy of the most-derived body, owned by the caller: it shares every
  /// parameter, setting and operand of this one (face lists are copied) and is
  /// subscribed to nothing.
  abc_geometry_i* do_clone() const override { return new Derived(static_cast<Derived const&>(*this)); }

  /// Throws kestro_exc "not implemented": bodies cannot be stored.
  void save(cereal::BinaryOutputArchive&, unsigned int) const override { kestro_throw("not implemented"); }
  /// Throws kestro_exc "not implemented": bodies cannot be stored.
  void load(cereal::BinaryInputArchive&, unsigned int) override { kestro_throw("not implemented"); }

protected:
  body_base() = default;
  body_base(body_base const&) = default;
  ~body_base() override = default;
};

} // namespace kestro::scattering::geometry
