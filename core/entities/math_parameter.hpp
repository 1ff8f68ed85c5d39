// Computed parameters: the negation of a parameter and its quotient by a
// number. Both are ordinary parameters whose value is worked out from their
// operands on every read, with no cache:
//
//   parameter_t half = p / 2.0;     // reads p's value / 2 each time
//   parameter_t neg = -p;           // reads -(p's value)
//
// A node shares its operands' implementations, relays their events (its
// handle subscribes it to them), clones node by node (sharing the independent
// parameters), stores itself and writes itself as a C expression for GPU
// kernels. Its setters change nothing. Nothing is folded or simplified.
// Evaluation, walks, cloning, writing and release recurse once per level; each
// level runs through with_stack_room, so an expression may be as deep as
// memory allows.
//
// Class family: abc_math_parameter_h (answers of every computed parameter),
// the unary and binary operator bases (operands and walks), and per operation
// a generic node (…_handler_h) and its parameter class (…_parameter_h), which
// adds the GPU expression writer.
#pragma once

#include <string>

#include "core/entities/parameter.hpp"

namespace kestro::core::entities {

/// Answers shared by every computed parameter: value() computes anew, bounds
/// 0.0, scale and weight 1.0, error 0.0, not fixed, trained or independent,
/// empty texts; setters change nothing (bool setters answer false).
template <class P>
class abc_math_parameter_h : public abc_parameter_i<P> {
public:
  abc_math_parameter_h() = default;
  abc_math_parameter_h(abc_math_parameter_h const&) = default;
  ~abc_math_parameter_h() override;

  double value() override;
  bool set_value(double value, bool first, bool second) override;
  void force_value(double value, bool flag) override;
  void set_scale(double scale) override;
  double scale() const override;
  void set_error(double error) override;
  double error() const override;
  bool is_fixed() const override;
  void set_fixed(bool fixed) override;
  bool is_trained() const override;
  void set_trained(bool trained) override;
  double weight() const override;
  void set_weight(double weight) override;
  bool set_min(double min) override;
  bool set_max(double max) override;
  bool set_boundaries(double min, double max) override;
  double min(bool flag) const override;
  double max(bool flag) const override;
  bool is_independent() const override;
  std::string units() const override;
  bool set_physical_min(double min) override;
  bool set_physical_max(double max) override;
  bool set_physical_boundaries(double min, double max) override;
  std::string name() const override;
  void set_name(std::string const& name) override;
  void set_notes(std::string const& notes) override;
  std::string notes() const override;
  void set_units(std::string const& units) override;
};

/// Base of one-operand nodes: holds `operand` and walks it.
template <class Base, class Operand>
class abc_base_unary_operator_handler_h : public Base {
public:
  using typename Base::entity_visitor_type;

  abc_base_unary_operator_handler_h() = default;
  abc_base_unary_operator_handler_h(abc_base_unary_operator_handler_h const&) = default;
  /// Drops `operand` through the thread's release loop (see deferred_release.hpp).
  ~abc_base_unary_operator_handler_h() override;

  /// The operand handle's walk with the same visitor and depth.
  void iterate_entities(entity_visitor_type visitor, int depth) override;
  /// Record: the computed base part (class versions of abc_math_parameter_h
  /// and abc_parameter_i, `listed`), then the operand's handle record.
  void save(cereal::BinaryOutputArchive& ar, unsigned int version) const override;
  /// Reads what save writes; the operand is loaded, wired and bound to the
  /// archive's Python object as every parameter handle record is.
  void load(cereal::BinaryInputArchive& ar, unsigned int version) override;

  Operand operand;
};

/// The negation of an operand.
template <class Base, class Operand>
class unary_minus_handler_h : public abc_base_unary_operator_handler_h<Base, Operand> {
public:
  unary_minus_handler_h() = default;
  unary_minus_handler_h(unary_minus_handler_h const&) = default;
  ~unary_minus_handler_h() override;

  /// The operand's value with its sign flipped. An empty operand throws the
  /// empty-implementation error.
  double operator()() override;
  unary_minus_handler_h* do_clone() const override;
  /// Record: class version of the unary base (first time), then its record.
  void save(cereal::BinaryOutputArchive& ar, unsigned int version) const override;
  void load(cereal::BinaryInputArchive& ar, unsigned int version) override;
};

/// The negation as a parameter: writes "(-(" operand "))" for GPU kernels.
template <class P>
class unary_minus_parameter_h : public unary_minus_handler_h<abc_math_parameter_h<P>, P> {
public:
  using operand_writer_type = typename abc_parameter_i<P>::operand_writer_type;

  unary_minus_parameter_h() = default;
  unary_minus_parameter_h(unary_minus_parameter_h const&) = default;
  ~unary_minus_parameter_h() override;

  unary_minus_parameter_h* do_clone() const override;
  bool emit_jit_param_expr(std::ostream& out, operand_writer_type const& write_operand,
                           char const* argument) const override;
  /// Record: class version of unary_minus_handler_h (first time), then its record.
  void save(cereal::BinaryOutputArchive& ar, unsigned int version) const override;
  void load(cereal::BinaryInputArchive& ar, unsigned int version) override;
};

/// Base of two-operand nodes: holds `left` and `right` and walks them in that order.
template <class Base, class Left, class Right>
class abc_base_binary_operator_handler_h : public Base {
public:
  using typename Base::entity_visitor_type;

  abc_base_binary_operator_handler_h() = default;
  abc_base_binary_operator_handler_h(abc_base_binary_operator_handler_h const&) = default;
  /// Drops `left` and `right` through the thread's release loop, the one
  /// with fewer levels below it first (see deferred_release.hpp).
  ~abc_base_binary_operator_handler_h() override;

  void iterate_entities(entity_visitor_type visitor, int depth) override;
  /// Record: the computed base part, then the handle records of left and right.
  void save(cereal::BinaryOutputArchive& ar, unsigned int version) const override;
  void load(cereal::BinaryInputArchive& ar, unsigned int version) override;

  Left left;
  Right right;
};

/// The quotient left / right (IEEE division, no test of the divisor).
template <class Base, class Left, class Right>
class divide_handler_h : public abc_base_binary_operator_handler_h<Base, Left, Right> {
public:
  divide_handler_h() = default;
  divide_handler_h(divide_handler_h const&) = default;
  ~divide_handler_h() override;

  /// Left's value divided by right's, left read first. An empty operand
  /// throws the empty-implementation error.
  double operator()() override;
  divide_handler_h* do_clone() const override;
  void save(cereal::BinaryOutputArchive& ar, unsigned int version) const override;
  void load(cereal::BinaryInputArchive& ar, unsigned int version) override;
};

/// The quotient as a parameter: writes "(" left " / " right ")" for GPU kernels.
template <class P>
class divide_parameter_h : public divide_handler_h<abc_math_parameter_h<P>, P, P> {
public:
  using operand_writer_type = typename abc_parameter_i<P>::operand_writer_type;

  divide_parameter_h() = default;
  divide_parameter_h(divide_parameter_h const&) = default;
  ~divide_parameter_h() override;

  divide_parameter_h* do_clone() const override;
  bool emit_jit_param_expr(std::ostream& out, operand_writer_type const& write_operand,
                           char const* argument) const override;
  void save(cereal::BinaryOutputArchive& ar, unsigned int version) const override;
  void load(cereal::BinaryInputArchive& ar, unsigned int version) override;
};

extern template class abc_math_parameter_h<parameter_t>;
extern template class abc_base_unary_operator_handler_h<abc_math_parameter_h<parameter_t>, parameter_t>;
extern template class unary_minus_handler_h<abc_math_parameter_h<parameter_t>, parameter_t>;
extern template class unary_minus_parameter_h<parameter_t>;
extern template class abc_base_binary_operator_handler_h<abc_math_parameter_h<parameter_t>, parameter_t, parameter_t>;
extern template class divide_handler_h<abc_math_parameter_h<parameter_t>, parameter_t, parameter_t>;
extern template class divide_parameter_h<parameter_t>;

} // namespace kestro::core::entities

namespace kestro {

/// A new expression -p over p's implementation. An empty p throws the
/// empty-implementation error.
core::parameter_t operator-(core::parameter_t p);
/// A new expression p / d over p's implementation and a new constant d. An
/// empty p throws the empty-implementation error.
core::parameter_t operator/(core::parameter_t p, double d);
/// A new expression p / divisor over both implementations (a divisor shared
/// by several expressions is one object). An empty p or divisor throws the
/// empty-implementation error.
core::parameter_t operator/(core::parameter_t p, core::parameter_t divisor);

} // namespace kestro
