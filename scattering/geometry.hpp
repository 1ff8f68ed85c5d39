// Geometric bodies as the core library sees them: the handle geometry_t over
// a shared implementation of abc_geometry_i. Every module carries this part;
// the implementation classes (explicit mesh, sphere, cylinder, cone and the
// union, difference, intersection and complement nodes), their meshes and the
// CSG engine live in the geometry module only (scattering/bodies, scattering/csg).
//
//   geometry_t body(std::unique_ptr<abc_geometry_i>(new sphere_h<geometry_t>(...)));
//   body.set_name("ball");          // "Name" fires 101, the body fires 100
//   geometry_t* copy = body.clone(); // a second body over the same parameters
//   csg::csg_t mesh = body.impl->csg();   // geometry module only
//
// A body holds parameters and settings, never a mesh: csg() computes the mesh
// from the current values at every call. Bodies cannot be stored: save and
// load of every body class throw "not implemented".
#pragma once

#include <memory>

#include "core/entities/constrained_entityt.hpp"

namespace kestro::scattering::csg {
class csg_t;
} // namespace kestro::scattering::csg

namespace kestro::scattering::geometry {

/// Interface of every body implementation.
class abc_geometry_i : public core::entities::constrained_entity_i {
public:
  /// A body keeps no inherited list: its parameter walk below gathers the
  /// parameters when asked (copying the list of everything below into every
  /// node would cost memory quadratic in a chain's length). The empty list is
  /// marked current, so the inherit_parameters call of the handle's
  /// construction collects nothing.
  abc_geometry_i();
  /// The copy every do_clone starts with (see constrained_entity_i), with
  /// the empty inherited list of a new body.
  abc_geometry_i(abc_geometry_i const& other);
  ~abc_geometry_i() override;

  abc_geometry_i* do_clone() const override = 0;

  /// The parameter walk over the body graph. A walk that is not deep offers
  /// the distinct parameters the children and grandchildren of every body
  /// below offer, in first-visit order (what the inherited list of a
  /// constrained entity holds); a deep walk offers what the deep walks of
  /// those entities offer, and the unwalked parameters of every body of the
  /// graph (unwalked_parameters). Either way each body of the graph is entered once,
  /// however many paths reach it, on an explicit stack: the cost is linear in
  /// the graph and the call depth does not grow with its depth.
  void iterate_parameters(parameter_visitor_type visitor, bool deep) override;
  /// The variable walk over the body graph, each body entered once.
  void iterate_variables(variable_visitor_type visitor, bool deep) override;
  /// Offers this body's own constraints (until the visitor answers false),
  /// then those of every body of the graph below, each body once, and hands
  /// the visitor to any other constrained entity a body holds. Iterative.
  void iterate_constraints(constraint_visitor_type visitor) override;

  /// The body's closed polygon mesh, computed afresh from the current values
  /// of its parameters and settings; every polygon's plane faces out of the
  /// body (a complement's face into its operand) and carries the colour of
  /// the primitive it came from. Changes
  /// nothing. Throws kestro_exc "Implementation is empty" for a body one of
  /// whose parameters or operands has no implementation, and std::bad_alloc
  /// for a mesh too large for this machine.
  virtual ::kestro::scattering::csg::csg_t csg() const = 0;
};

/// A body that keeps copies of parameters its entity walk does not offer
/// (sizes it checks at meshing). The deep parameter walk of a body graph, the
/// walk a parameter replacement runs, hands their slots over too, body by
/// body, so that a replacement through any body above reaches them.
class unwalked_parameters {
public:
  virtual void iterate_unwalked_parameters(abc_geometry_i::parameter_visitor_type const& visitor) = 0;

protected:
  unwalked_parameters() = default;
  unwalked_parameters(unwalked_parameters const&) = default;
  ~unwalked_parameters() = default;
};

} // namespace kestro::scattering::geometry

namespace kestro::core {
extern template class constrained_entity_t<scattering::geometry::abc_geometry_i>;
} // namespace kestro::core

namespace kestro::scattering {

/// The body handle. Copies share the implementation; construction from a new
/// implementation subscribes it to the events of its parameters, settings and
/// operands and collects its inherited parameters.
class geometry_t : public core::constrained_entity_t<geometry::abc_geometry_i> {
public:
  using base_type = core::constrained_entity_t<geometry::abc_geometry_i>;

  /// An empty handle.
  geometry_t() = default;
  /// Takes `implementation` over and wires it; an empty pointer gives an
  /// empty handle.
  explicit geometry_t(std::unique_ptr<geometry::abc_geometry_i>&& implementation)
      : base_type(std::move(implementation)) {}
  geometry_t(geometry_t const&) = default;
  geometry_t(geometry_t&&) noexcept = default;
  geometry_t& operator=(geometry_t const&) = default;
  geometry_t& operator=(geometry_t&&) noexcept = default;
  ~geometry_t() override;

  using base_type::reset;
  /// The replacement of entity_t (every matching parameter handle of the
  /// graph shares the new implementation, counts are forgotten, the
  /// parameters held run their own replacement, and relayed subscriptions
  /// move), done once per body of the graph on an explicit stack instead of
  /// recursively through every path (which costs time exponential in depth).
  void reset(parameter_type const& old_parameter, parameter_type new_parameter) override;

  /// A new heap handle (the caller owns it) over the implementation's
  /// do_clone, wired as a new body: a second body over the same parameters,
  /// settings and operands. An empty handle gives a new empty handle.
  geometry_t* clone() const override;
};

} // namespace kestro::scattering
