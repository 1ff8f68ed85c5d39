// A small entity tree shared by the entity framework tests.
//
//   root        params {a, neg = -b}, child {child}, constraint c_root, variable z
//   child       params {b, half = b / 2}, child {grandchild}, constraint c_child, variable x2 (shares x)
//   grandchild  params {a, hidden (unlisted)}, constraint c_grand, variables x, y (not collectable)
//
// Every node also has a "Color" setting of its own, offered after Name and Notes.
// `a` is shared by root and grandchild; `b` sits below root only through
// expressions and child.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <cereal/archives/binary.hpp>

#include "core/entities/constrained_entityt.hpp"
#include "core/entities/math_parameter.hpp"
#include "core/serialization/checked_io.hpp"
#include "core/serialization/entity_records.hpp"
#include "core/variable.hpp"
#include "standins/impl/constraint.hpp"
#include "standins/impl/free_parameter.hpp"

namespace fixture {

using kestro::operator-;
using kestro::operator/;

using kestro::core::constrained_entity_interface_t;
using kestro::core::constrained_entity_t;
using kestro::core::constraint_t;
using kestro::core::event_dispatcher_interface_t;
using kestro::core::parameter_t;
using kestro::core::setting_t;
using kestro::core::variable_t;
using entity_interface = kestro::core::entity_interface_t<parameter_t, variable_t, setting_t>;

/// Interface of the test nodes.
class node_i : public kestro::core::entities::constrained_entity_i {
public:
  node_i* do_clone() const override = 0;
};

/// Handle of the test nodes.
class node_t : public constrained_entity_t<node_i> {
public:
  using constrained_entity_t::constrained_entity_t;
  node_t* clone() const override {
    return new node_t(std::unique_ptr<node_i>(impl->do_clone()));
  }
};

/// A node holding parameters, child nodes, variables and a "Color" setting.
class node_h : public node_i {
public:
  node_h() = default;
  node_h(node_h const& other)
      : node_i(other), children(other.children), variables_held(other.variables_held), color(other.color) {
    for (auto const& p : other.params) params.push_back(parameter_t::clone(p));
  }

  node_h* do_clone() const override { return new node_h(*this); }

  void iterate_entities(entity_visitor_type visitor, int depth) override {
    for (auto& p : params) p.iterate_entities(visitor, depth);
    for (auto& c : children) c.iterate_entities(visitor, depth);
  }
  void iterate_variables(variable_visitor_type visitor, bool deep) override {
    constrained_entity_i::iterate_variables(visitor, deep);
    for (auto& v : variables_held) visitor(v);
  }
  void iterate_settings(setting_visitor_type visitor, int depth) override {
    constrained_entity_i::iterate_settings(visitor, depth);
    visitor(color);
  }

  void save(cereal::BinaryOutputArchive& ar, unsigned int version) const override {
    namespace s = kestro::core::serialization;
    constrained_entity_i::save(ar, version);
    ar(static_cast<std::uint64_t>(params.size()));
    for (auto const& p : params) s::save_handle(ar, p);
    ar(static_cast<std::uint64_t>(children.size()));
    for (auto const& c : children) s::save_handle(ar, c);
    s::save_handle(ar, color);
  }
  void load(cereal::BinaryInputArchive& ar, unsigned int version) override {
    namespace s = kestro::core::serialization;
    constrained_entity_i::load(ar, version);
    params.resize(s::load_count(ar, 4));
    for (auto& p : params) s::load_handle(ar, p);
    children.resize(s::load_count(ar, 4));
    for (auto& c : children) s::load_entity_handle(ar, c);
    s::load_handle(ar, color);
  }

  std::vector<parameter_t> params;
  std::vector<node_t> children;
  std::vector<variable_t> variables_held;
  setting_t color = kestro::setting("Color", std::string("FF0000"), std::string(), false);
};

/// The node implementation behind a handle.
inline node_h& impl_of(node_t const& node) { return static_cast<node_h&>(*node.impl); }

/// A new node handle (built and wired as every handle is) with a name.
inline node_t make_node(std::string const& name, std::vector<parameter_t> params, std::vector<node_t> children,
                        std::vector<constraint_t> constraints = {}, std::vector<variable_t> variables = {}) {
  auto impl = std::make_unique<node_h>();
  impl->params = std::move(params);
  impl->children = std::move(children);
  impl->variables_held = std::move(variables);
  impl->name_setting.set_string(name, true);
  unsigned long key = 1;
  for (auto& c : constraints) impl->constraint_map.emplace(key++, c);
  return node_t(std::move(impl));
}

/// Counts the events a handle fires, through handlers bound to it.
struct event_counter {
  explicit event_counter(event_dispatcher_interface_t& source)
      : state_connection(source.bind(100, [this] { ++state; })),
        value_connection(source.bind(101, [this] { ++value; })) {}
  int state = 0;
  int value = 0;
  boost::signals2::scoped_connection state_connection;
  boost::signals2::scoped_connection value_connection;
};

/// The tree described above.
struct tree {
  parameter_t a = kestro::standins::free_parameter("a", 1.0, 0.0, 10.0);
  parameter_t b = kestro::standins::free_parameter("b", 4.0, 2.0, 8.0);
  parameter_t hidden = kestro::standins::free_parameter("hidden", 5.0, 0.0, 10.0, false, false);
  parameter_t neg = -b;
  parameter_t half = b / 2.0;
  constraint_t c_root = kestro::standins::constraint({a}, true);
  constraint_t c_child = kestro::standins::constraint({b}, true);
  constraint_t c_grand = kestro::standins::constraint({hidden}, true);
  variable_t x = named_variable("x", true);
  variable_t x2 = alias(x, "x2");
  variable_t y = named_variable("y", false);
  variable_t z = named_variable("z", true);
  node_t grandchild = make_node("grandchild", {a, hidden}, {}, {c_grand}, {x, y});
  node_t child = make_node("child", {b, half}, {grandchild}, {c_child}, {x2});
  node_t root = make_node("root", {a, neg}, {child}, {c_root}, {z});

  /// A readable label for an entity met in a walk.
  std::string label(entity_interface* e) const {
    if (auto* c = dynamic_cast<constrained_entity_interface_t*>(e)) return c->name();
    auto const id = dynamic_cast<event_dispatcher_interface_t*>(e)->get_hash_int();
    std::map<unsigned long, std::string> const names{{a.get_hash_int(), "a"},         {b.get_hash_int(), "b"},
                                                      {hidden.get_hash_int(), "hidden"}, {neg.get_hash_int(), "neg"},
                                                      {half.get_hash_int(), "half"}};
    auto found = names.find(id);
    return found == names.end() ? "const" : found->second;
  }

  static variable_t named_variable(std::string const& name, bool collectable) {
    variable_t v;
    v.name = name;
    v.collectable = collectable;
    return v;
  }
  static variable_t alias(variable_t const& v, std::string const& name) {
    variable_t copy = v;
    copy.name = name;
    return copy;
  }
};

/// Identities of a list of handles, in order.
template <class H>
std::vector<unsigned long> ids(std::vector<H> const& handles) {
  std::vector<unsigned long> out;
  for (auto const& h : handles) out.push_back(h.get_hash_int());
  return out;
}

/// Value of a free parameter.
inline double value_of(parameter_t const& p) { return p.impl->value(); }

/// Sets the value of a free parameter (firing its 101).
inline void set_value(parameter_t const& p, double v) { p.impl->set_value(v, false, false); }

} // namespace fixture
