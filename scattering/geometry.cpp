// Out-of-line parts of the body handle and interface, and the one
// instantiation of the constrained handle template over bodies.
#include "scattering/geometry.hpp"

#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/entities/handle_copy.hpp"

namespace kestro::core {
template class constrained_entity_t<scattering::geometry::abc_geometry_i>;
} // namespace kestro::core

namespace kestro::scattering {

namespace geometry {

abc_geometry_i::abc_geometry_i() { parameters_inherited = true; }

abc_geometry_i::abc_geometry_i(abc_geometry_i const& other) : constrained_entity_i(other) {
  inherited_parameters.clear();
  parameters_inherited = true;
}

abc_geometry_i::~abc_geometry_i() = default;

namespace {

using entity_interface = core::entity_interface_t<core::parameter_t, core::variable_t, core::setting_t>;

/// Visits every body of the graph below `root` once (by implementation), in
/// the order of a recursive walk: `on_body` gets each body's implementation
/// (not `root`'s), and `offer` every other entity that a body holds, followed
/// by that entity's own children: the entities at levels 1 and 2 below each
/// body, bodies apart. The pending entities wait on an explicit stack.
template <class OnBody, class Offer>
void walk_body_graph(abc_geometry_i& root, OnBody&& on_body, Offer&& offer) {
  std::unordered_set<abc_geometry_i const*> entered{&root};
  std::vector<entity_interface*> stack;
  std::vector<entity_interface*> listed;
  abc_geometry_i::entity_visitor_type const collect = [&listed](entity_interface* e) { listed.push_back(e); };
  auto push_listed = [&stack, &listed](std::size_t from) {
    for (std::size_t i = listed.size(); i > from; --i) stack.push_back(listed[i - 1]);
    listed.clear();
  };
  root.iterate_entities(collect, 0);
  push_listed(0);
  std::vector<entity_interface*> offered;
  while (!stack.empty()) {
    entity_interface* const entity = stack.back();
    stack.pop_back();
    if (auto* body = dynamic_cast<geometry_t*>(entity)) {
      if (!body->impl || !entered.insert(body->impl.get()).second) continue;
      // Held while the body is handled: a visitor may replace handles.
      std::shared_ptr<abc_geometry_i> const keep = body->impl;
      on_body(*keep);
      keep->iterate_entities(collect, 0);
      push_listed(0);
      continue;
    }
    entity->iterate_entities(collect, 1);  // the entity itself, then its children
    if (listed.empty()) listed.push_back(entity);  // an empty handle lists nothing
    offered.swap(listed);
    listed.clear();
    for (entity_interface* e : offered) offer(e);
    offered.clear();
  }
}

/// walk_body_graph without a step per body.
template <class Offer>
void walk_body_graph(abc_geometry_i& root, Offer&& offer) {
  walk_body_graph(root, [](abc_geometry_i&) {}, std::forward<Offer>(offer));
}

} // namespace

void abc_geometry_i::iterate_parameters(parameter_visitor_type visitor, bool deep) {
  if (deep) {
    auto unwalked = [&visitor](abc_geometry_i& body) {
      if (auto* held = dynamic_cast<unwalked_parameters*>(&body)) held->iterate_unwalked_parameters(visitor);
    };
    unwalked(*this);
    walk_body_graph(*this, unwalked, [&visitor](entity_interface* e) { e->iterate_parameters(visitor, true); });
    return;
  }
  std::unordered_set<unsigned long> offered;
  parameter_visitor_type const once = [&visitor, &offered](core::parameter_t& p) {
    if (offered.insert(p.get_hash_int()).second) visitor(p);
  };
  walk_body_graph(*this, [&once](entity_interface* e) { e->iterate_parameters(once, false); });
}

void abc_geometry_i::iterate_variables(variable_visitor_type visitor, bool deep) {
  walk_body_graph(*this, [&visitor, deep](entity_interface* e) { e->iterate_variables(visitor, deep); });
}

void abc_geometry_i::iterate_constraints(constraint_visitor_type visitor) {
  auto own = [&visitor](abc_geometry_i& body) {
    for (auto& entry : body.constraint_map)
      if (!visitor(entry.second)) break;
  };
  own(*this);
  walk_body_graph(*this, own, [&visitor](entity_interface* e) {
    if (auto* constrained = dynamic_cast<core::constrained_entity_interface_t*>(e))
      constrained->iterate_constraints(visitor);
  });
}


} // namespace geometry

geometry_t::~geometry_t() = default;

void geometry_t::reset(parameter_type const& old_given, parameter_type new_parameter) {
  // `old_given` may be a handle of this very graph, which the walk below
  // re-points: the bodies below are handed a copy, so they still see the old
  // parameter and move their subscriptions.
  parameter_type const old_parameter(old_given);
  unsigned long const old_id = old_parameter.get_hash_int();
  unsigned long const new_id = new_parameter.get_hash_int();
  if (!impl) return;
  // One replacement for the whole graph: its walks meet each expression once,
  // and the replacements of the parameters held below join it.
  std::optional<core::entities::parameter_replacement> scope;
  join_replacement(scope, old_id, new_id, new_parameter, *this);
  std::shared_ptr<geometry::abc_geometry_i> const keep = impl;
  keep->iterate_parameters(
      [old_id, &new_parameter](parameter_type& p) {
        if (p.get_hash_int() == old_id) p.impl = new_parameter.impl;
      },
      true);
  // Each body of the graph once: its counts, the replacement inside the
  // parameters it holds, and its subscriptions.
  auto step = [&](geometry::abc_geometry_i& body) {
    body.invalidate_counts();
    if (old_id != new_id) move_subscriptions(body, old_id, new_id);
  };
  step(*keep);
  geometry::walk_body_graph(*keep, step, [&old_parameter, &new_parameter](auto* e) {
    e->reset(old_parameter, new_parameter);
  });
}

geometry_t* geometry_t::clone() const { return core::clone_handle(*this); }

} // namespace kestro::scattering
