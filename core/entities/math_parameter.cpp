// Computed parameters: negation and division nodes and their operators.
#include "core/entities/math_parameter.hpp"

#include <memory>
#include <ostream>

#include <cereal/archives/binary.hpp>

#include "core/entities/deferred_release.hpp"
#include "core/entities/stack_room.hpp"
#include "core/variable.hpp"
#include "core/serialization/class_version.hpp"
#include "core/serialization/entity_records.hpp"

namespace kestro::core::entities {

namespace {

// Parameters computed from other parameters: a negation with one operand and a quotient with two.
// Reading one runs its call operator, which reads the operands' implementations in turn, so the
// number is worked out again at every read and follows the operands. The node classes are layered:
// a base holds the operand handles and walks, stores and releases them, a handler does the
// arithmetic, and the outermost class adds the text form for generated code. The operators at the
// end reject empty operands before they build a node, and loading must repeat the order in which
// saving wrote each layer.
char const math_parameter_header[] = "core/entities/math_parameter";

/// The operand's implementation; an empty operand throws the
/// empty-implementation error naming the reading operation.
template <class P>
auto& operand_of(P const& operand, int line) {
  if (!operand.impl) [[unlikely]]
    detail::throw_empty_implementation(math_parameter_header, "operator()", line);
  return *operand.impl;
}

/// The operands of a negation or a quotient over P, none for any other
/// parameter: what levels_below counts to order a release (it neither throws
/// nor allocates).
template <class P>
int operands_of(abc_parameter_i<P> const& p, abc_parameter_i<P> const* (&out)[2]) noexcept {
  using quotient = abc_base_binary_operator_handler_h<abc_math_parameter_h<P>, P, P>;
  using negation = abc_base_unary_operator_handler_h<abc_math_parameter_h<P>, P>;
  // The casts match the operand-holding bases, so a node class derived from them is recognised
  // without being named here. For (a / b) / c the quotient branch gives a / b and c, and the walk
  // can go on into a / b. A slot is null when that operand is empty.
  if (auto const* node = dynamic_cast<quotient const*>(&p)) {
    out[0] = node->left.impl.get();
    out[1] = node->right.impl.get();
    return 2;
  }
  if (auto const* node = dynamic_cast<negation const*>(&p)) {
    out[0] = node->operand.impl.get();
    return 1;
  }
  // With 0 the array is left unwritten, so a caller may read just as many entries as the returned
  // count.
  return 0;
}

} // namespace

// --- abc_math_parameter_h

template <class P>
abc_math_parameter_h<P>::~abc_math_parameter_h() = default;
// Dispatches to the derived node's call operator. Nothing is cached here, so a changed operand
// shows at the next call.
template <class P>
double abc_math_parameter_h<P>::value() {
  return (*this)();
}
// A computed value cannot be assigned: the request is dropped and answered with false, and the
// operands are not touched. To change the result, change an operand.
template <class P>
bool abc_math_parameter_h<P>::set_value(double, bool, bool) {
  return false;
}
template <class P>
void abc_math_parameter_h<P>::force_value(double, bool) {}
template <class P>
void abc_math_parameter_h<P>::set_scale(double) {}
// A constant that ignores set_scale and the operands' own scales.
template <class P>
double abc_math_parameter_h<P>::scale() const {
  return 1.0;
}
template <class P>
void abc_math_parameter_h<P>::set_error(double) {}
// The operands' errors are not propagated: a quotient of two parameters with errors still answers
// 0.0.
template <class P>
double abc_math_parameter_h<P>::error() const {
  return 0.0;
}
// Answers false even when every operand is fixed, and set_fixed does not change that. Code that
// needs to know whether the value can move has to look at the operands.
template <class P>
bool abc_math_parameter_h<P>::is_fixed() const {
  return false;
}
template <class P>
void abc_math_parameter_h<P>::set_fixed(bool) {}
template <class P>
bool abc_math_parameter_h<P>::is_trained() const {
  return false;
}
template <class P>
void abc_math_parameter_h<P>::set_trained(bool) {}
template <class P>
double abc_math_parameter_h<P>::weight() const {
  return 1.0;
}
template <class P>
void abc_math_parameter_h<P>::set_weight(double) {}
template <class P>
bool abc_math_parameter_h<P>::set_min(double) {
  return false;
}
template <class P>
bool abc_math_parameter_h<P>::set_max(double) {
  return false;
}
template <class P>
bool abc_math_parameter_h<P>::set_boundaries(double, double) {
  return false;
}
// The two limits are placeholders and not bounds on the value: 6 / 3 reads as 2 while min and max
// both answer 0.0. The setters above refuse with false, so the pair stays like this.
template <class P>
double abc_math_parameter_h<P>::min(bool) const {
  return 0.0;
}
template <class P>
double abc_math_parameter_h<P>::max(bool) const {
  return 0.0;
}
// The value follows from the operands, so the node does not count as a parameter of its own.
template <class P>
bool abc_math_parameter_h<P>::is_independent() const {
  return false;
}
template <class P>
std::string abc_math_parameter_h<P>::units() const {
  return {};
}
template <class P>
bool abc_math_parameter_h<P>::set_physical_min(double) {
  return false;
}
template <class P>
bool abc_math_parameter_h<P>::set_physical_max(double) {
  return false;
}
template <class P>
bool abc_math_parameter_h<P>::set_physical_boundaries(double, double) {
  return false;
}
// Computed parameters stay unnamed: set_name drops its argument, so a name cannot be used to find
// or tell apart such nodes.
template <class P>
std::string abc_math_parameter_h<P>::name() const {
  return {};
}
template <class P>
void abc_math_parameter_h<P>::set_name(std::string const&) {}
template <class P>
void abc_math_parameter_h<P>::set_notes(std::string const&) {}
template <class P>
std::string abc_math_parameter_h<P>::notes() const {
  return {};
}
template <class P>
void abc_math_parameter_h<P>::set_units(std::string const&) {}

// --- unary nodes

template <class B, class O>
abc_base_unary_operator_handler_h<B, O>::~abc_base_unary_operator_handler_h() {
  // Releasing the operand may release the expression below it, level by level.
  release_deferred(std::move(operand.impl));
}

template <class B, class O>
void abc_base_unary_operator_handler_h<B, O>::iterate_entities(entity_visitor_type visitor, int depth) {
  // The depth goes on unchanged, so an expression node uses up no level of the walk, and the node
  // does not offer itself to the visitor here.
  operand.iterate_entities(visitor, depth);
}

template <class B, class O>
void abc_base_unary_operator_handler_h<B, O>::save(cereal::BinaryOutputArchive& ar, unsigned int version) const {
  // The binary archive stores no field names, so load must read the base part and then the
  // operand, exactly as written here.
  cereal::save(ar, cereal::base_handler_class<B const>(*this), version);
  serialization::save_handle(ar, operand);
}

template <class B, class O>
void abc_base_unary_operator_handler_h<B, O>::load(cereal::BinaryInputArchive& ar, unsigned int version) {
  cereal::load(ar, cereal::base_handler_class<B>(*this), version);
  serialization::load_handle(ar, operand);
}

template <class B, class O>
unary_minus_handler_h<B, O>::~unary_minus_handler_h() = default;

template <class B, class O>
double unary_minus_handler_h<B, O>::operator()() {
  // Each nested negation or quotient adds a call level, which is why the read goes through
  // with_stack_room. __LINE__ is expanded here so that the error for an empty operand points at
  // this read and not at the helper.
  return with_stack_room([this] { return -operand_of(this->operand, __LINE__)(); });
}

template <class B, class O>
unary_minus_handler_h<B, O>* unary_minus_handler_h<B, O>::do_clone() const {
  // Owned until whole: a failing operand clone takes the partial copy with it.
  std::unique_ptr<unary_minus_handler_h> copy(new unary_minus_handler_h(*this));
  // The copy constructor has copied the operand handle as it is; this replaces it with a clone, so
  // the tree is copied level by level.
  copy->operand = O::clone(this->operand);
  // The caller takes ownership of the raw pointer, as deep_copy does by wrapping it in a
  // unique_ptr at once.
  return copy.release();
}

template <class B, class O>
void unary_minus_handler_h<B, O>::save(cereal::BinaryOutputArchive& ar, unsigned int version) const {
  serialization::save_class_version<abc_base_unary_operator_handler_h<B, O>>(ar);
  abc_base_unary_operator_handler_h<B, O>::save(ar, version);
}

template <class B, class O>
void unary_minus_handler_h<B, O>::load(cereal::BinaryInputArchive& ar, unsigned int version) {
  serialization::load_class_version<abc_base_unary_operator_handler_h<B, O>>(ar);
  abc_base_unary_operator_handler_h<B, O>::load(ar, version);
}

template <class P>
unary_minus_parameter_h<P>::~unary_minus_parameter_h() = default;

// Repeats the handler's clone for the outermost type. The inherited one would allocate a plain
// handler, and the copy would lose its text form and its own save and load.
template <class P>
unary_minus_parameter_h<P>* unary_minus_parameter_h<P>::do_clone() const {
  // Owned until whole: a failing operand clone takes the partial copy with it.
  std::unique_ptr<unary_minus_parameter_h> copy(new unary_minus_parameter_h(*this));
  copy->operand = P::clone(this->operand);
  return copy.release();
}

template <class P>
bool unary_minus_parameter_h<P>::emit_jit_param_expr(std::ostream& out, operand_writer_type const& write_operand,
                                                     char const*) const {
  // The inner parentheses keep two minus signs apart: an operand written as -2 gives (-(-2)) and
  // not --2. The outer ones let the result stand inside a larger expression.
  with_stack_room([&] {
    out << "(-(";
    write_operand(out, this->operand);
    out << "))";
  });
  return true;
}

template <class P>
void unary_minus_parameter_h<P>::save(cereal::BinaryOutputArchive& ar, unsigned int version) const {
  using handler = unary_minus_handler_h<abc_math_parameter_h<P>, P>;
  // A stored negation is the handler's version record, the unary base's version record, the base
  // part and then the operand. Adding or dropping a layer changes this sequence, and load must
  // change with it.
  serialization::save_class_version<handler>(ar);
  handler::save(ar, version);
}

template <class P>
void unary_minus_parameter_h<P>::load(cereal::BinaryInputArchive& ar, unsigned int version) {
  using handler = unary_minus_handler_h<abc_math_parameter_h<P>, P>;
  serialization::load_class_version<handler>(ar);
  handler::load(ar, version);
}

// --- binary nodes

template <class B, class L, class R>
abc_base_binary_operator_handler_h<B, L, R>::~abc_base_binary_operator_handler_h() {
  // Of a chain's level, the shallow operand goes first (see release_deferred).
  int const left_levels = levels_below(left.impl.get(), operands_of<L>);
  // Both counts are taken before the next statement moves the operands out. Inside that call they
  // could come too late, because the order in which arguments are evaluated is not fixed.
  int const right_levels = levels_below(right.impl.get(), operands_of<R>);
  release_deferred(std::move(left.impl), left_levels, std::move(right.impl), right_levels);
}

template <class B, class L, class R>
void abc_base_binary_operator_handler_h<B, L, R>::iterate_entities(entity_visitor_type visitor, int depth) {
  // Left before right decides the first-met order of sets gathered from the walk: (a / b) / c
  // offers a, b, c.
  left.iterate_entities(visitor, depth);
  right.iterate_entities(visitor, depth);
}

template <class B, class L, class R>
void abc_base_binary_operator_handler_h<B, L, R>::save(cereal::BinaryOutputArchive& ar,
                                                       unsigned int version) const {
  cereal::save(ar, cereal::base_handler_class<B const>(*this), version);
  // No tag tells the operands apart in the archive, so reading them in the other order would turn
  // a / b into b / a.
  serialization::save_handle(ar, left);
  serialization::save_handle(ar, right);
}

template <class B, class L, class R>
void abc_base_binary_operator_handler_h<B, L, R>::load(cereal::BinaryInputArchive& ar, unsigned int version) {
  cereal::load(ar, cereal::base_handler_class<B>(*this), version);
  serialization::load_handle(ar, left);
  serialization::load_handle(ar, right);
}

template <class B, class L, class R>
divide_handler_h<B, L, R>::~divide_handler_h() = default;

template <class B, class L, class R>
double divide_handler_h<B, L, R>::operator()() {
  return with_stack_room([this] {
    // The separate locals fix the order of the reads: the numerator comes first, so when both
    // operands are empty the error is the left one's. In a single expression the order would be
    // open.
    double const numerator = operand_of(this->left, __LINE__)();
    double const denominator = operand_of(this->right, __LINE__)();
    // A zero denominator is not intercepted: with IEEE doubles 1 / 0 gives infinity and 0 / 0
    // gives NaN, and no exception is thrown.
    return numerator / denominator;
  });
}

template <class B, class L, class R>
divide_handler_h<B, L, R>* divide_handler_h<B, L, R>::do_clone() const {
  // Owned until whole: a failing operand clone takes the partial copy with it.
  std::unique_ptr<divide_handler_h> copy(new divide_handler_h(*this));
  // Both handles must be replaced; one left out would stay the plain handle copy made by the copy
  // constructor.
  copy->left = L::clone(this->left);
  copy->right = R::clone(this->right);
  return copy.release();
}

template <class B, class L, class R>
void divide_handler_h<B, L, R>::save(cereal::BinaryOutputArchive& ar, unsigned int version) const {
  serialization::save_class_version<abc_base_binary_operator_handler_h<B, L, R>>(ar);
  abc_base_binary_operator_handler_h<B, L, R>::save(ar, version);
}

template <class B, class L, class R>
void divide_handler_h<B, L, R>::load(cereal::BinaryInputArchive& ar, unsigned int version) {
  serialization::load_class_version<abc_base_binary_operator_handler_h<B, L, R>>(ar);
  abc_base_binary_operator_handler_h<B, L, R>::load(ar, version);
}

template <class P>
divide_parameter_h<P>::~divide_parameter_h() = default;

template <class P>
divide_parameter_h<P>* divide_parameter_h<P>::do_clone() const {
  // Owned until whole: a failing operand clone takes the partial copy with it.
  std::unique_ptr<divide_parameter_h> copy(new divide_parameter_h(*this));
  copy->left = P::clone(this->left);
  copy->right = P::clone(this->right);
  return copy.release();
}

template <class P>
bool divide_parameter_h<P>::emit_jit_param_expr(std::ostream& out, operand_writer_type const& write_operand,
                                                char const*) const {
  with_stack_room([&] {
    // The parentheses keep the grouping of the tree. For 8 / (4 / 2) the text is (8 / (4 / 2)),
    // which is 4; without them 8 / 4 / 2 would be read from the left and give 1.
    out << "(";
    write_operand(out, this->left);
    out << " / ";
    write_operand(out, this->right);
    out << ")";
  });
  return true;
}

template <class P>
void divide_parameter_h<P>::save(cereal::BinaryOutputArchive& ar, unsigned int version) const {
  using handler = divide_handler_h<abc_math_parameter_h<P>, P, P>;
  serialization::save_class_version<handler>(ar);
  handler::save(ar, version);
}

template <class P>
void divide_parameter_h<P>::load(cereal::BinaryInputArchive& ar, unsigned int version) {
  using handler = divide_handler_h<abc_math_parameter_h<P>, P, P>;
  serialization::load_class_version<handler>(ar);
  handler::load(ar, version);
}

// The template bodies live in this source file, so other translation units link against the
// instantiations listed here. Another operand type needs its own set of these lines.
template class abc_math_parameter_h<parameter_t>;
template class abc_base_unary_operator_handler_h<abc_math_parameter_h<parameter_t>, parameter_t>;
template class unary_minus_handler_h<abc_math_parameter_h<parameter_t>, parameter_t>;
template class unary_minus_parameter_h<parameter_t>;
template class abc_base_binary_operator_handler_h<abc_math_parameter_h<parameter_t>, parameter_t, parameter_t>;
template class divide_handler_h<abc_math_parameter_h<parameter_t>, parameter_t, parameter_t>;
template class divide_parameter_h<parameter_t>;

} // namespace kestro::core::entities

namespace kestro {

// The hash is asked for its side effect: an empty operand throws here, before a node exists, and
// not at some later read.
core::parameter_t operator-(core::parameter_t p) {
  (void)p.get_hash_int();
  auto node = std::make_unique<core::entities::unary_minus_parameter_h<core::parameter_t>>();
  node->listed = true;
  node->operand = std::move(p);
  return core::parameter_t(std::move(node));
}

core::parameter_t operator/(core::parameter_t p, double d) {
  (void)p.get_hash_int();
  // The number becomes a constant parameter, so the overload below builds the same two-operand
  // node: p / 2.0 with p at 6 reads as 3. p was checked first, so an empty one fails before the
  // constant is allocated.
  return std::move(p) / core::parameter_t(std::make_unique<core::entities::value_h<core::parameter_t>>(d));
}

// Both operands are checked for being empty before either is moved. The divisor's value is not
// looked at, since it may change before the quotient is read.
core::parameter_t operator/(core::parameter_t p, core::parameter_t divisor) {
  (void)p.get_hash_int();
  (void)divisor.get_hash_int();
  auto node = std::make_unique<core::entities::divide_parameter_h<core::parameter_t>>();
  node->listed = true;
  node->left = std::move(p);
  node->right = std::move(divisor);
  return core::parameter_t(std::move(node));
}

} // namespace kestro
