// Records and member operations of the model and data stacks.
#include "core/fitting/stacks.hpp"

#include <cereal/archives/binary.hpp>

#include "core/serialization/checked_io.hpp"
#include "core/serialization/class_version.hpp"
#include "core/serialization/handle_records.hpp"

namespace kestro::core {

namespace fitting_detail {

template <class Derived, class Interface, class Member>
void member_stack_h<Derived, Interface, Member>::save(cereal::BinaryOutputArchive& ar, unsigned int version) const {
  // load reads in this same order: class version, base record, member count, then the members. A
  // change to one side needs the same change in the other.
  serialization::save_class_version<Interface>(ar);
  entities::constrained_entity_i::save(ar, version);
  auto const& list = members();
  // The count precedes the records so that load knows how many to read. It counts positions, so a
  // member held twice is written as two records.
  serialization::save_uint64(ar, list.size());
  for (auto const& member : list) serialization::save_handle(ar, member);
}

template <class Derived, class Interface, class Member>
void member_stack_h<Derived, Interface, Member>::load(cereal::BinaryInputArchive& ar, unsigned int) {
  serialization::load_class_version<Interface>(ar);
  // The stack changes only once the whole record is read.
  auto base = entities::constrained_entity_i::read_base(ar);
  // Every member record takes at least its pointer id (4 bytes).
  std::uint64_t const count = serialization::load_count(ar, 4);
  // Members gather in a local vector: if record 3 of 5 fails, the two already read are dropped and
  // the current members stay.
  std::vector<Member> loaded;
  for (std::uint64_t i = 0; i < count; ++i) {
    Member member;
    serialization::load_handle(ar, member);
    // The member loops below dereference impl without a check, so they rely on the list holding no
    // empty handle.
    require_implementation(member);
    loaded.push_back(std::move(member));
  }
  // The loading handle wires this implementation next; the note for that
  // wiring is the last step that can fail, so it is made before the commit.
  auto note = subscriptions.note_after_clear(*this);
  this->take_base(std::move(base));
  // The old subscriptions are cleared while members() still holds the old members; the next line
  // then releases those handles.
  subscriptions.clear_noted(*this, std::move(note));
  members() = std::move(loaded);
}

} // namespace fitting_detail

namespace model {

template <class H>
modelstack_h<H>::~modelstack_h() = default;

// Models are evaluated in position order, and one held twice is evaluated and counted twice. An
// empty stack gives 0.0.
template <class H>
double modelstack_h<H>::operator()(bool first, bool second) {
  double sum = 0.0;
  for (auto& member : models) sum += (*member.impl)(first, second);
  return sum;
}

template <class H>
std::uint64_t modelstack_h<H>::data_length() const {
  std::uint64_t total = 0;
  for (auto const& member : models) total += member.impl->data_length();
  return total;
}

// The visitor gets the stored handle itself, so assigning to it replaces the member in that
// position. It must not add or erase members, which would invalidate the running loop.
template <class H>
void modelstack_h<H>::iterate_models(std::function<void(model_t&)> visitor) {
  for (auto& member : models) visitor(member);
}

// An exception from one member ends the loop, leaving the later ones without the call.
template <class H>
void modelstack_h<H>::stop() {
  for (auto& member : models) member.impl->stop();
}

template <class H>
void modelstack_h<H>::reset_cancellation() {
  for (auto& member : models) member.impl->reset_cancellation();
}

template <class H>
void modelstack_h<H>::cache_snapshots() {
  for (auto& member : models) member.impl->cache_snapshots();
}

} // namespace model

namespace data {

template <class H>
datastack_h<H>::~datastack_h() = default;

// Lengths add up by position: data sets of 100 and 50 values give 150.
template <class H>
std::uint64_t datastack_h<H>::data_length() const {
  std::uint64_t total = 0;
  for (auto const& member : data_items) total += member.impl->data_length();
  return total;
}

template <class H>
void datastack_h<H>::reset_arrays() {
  for (auto& member : data_items) member.impl->reset_arrays();
}

// Unlike iterate_models, this passes const handles, so a visitor cannot put another data set into
// a position.
template <class H>
void datastack_h<H>::iterate_data(std::function<void(data_t const&)> visitor) const {
  for (auto const& member : data_items) visitor(member);
}

} // namespace data

// The template bodies live in this source file, so they are instantiated here for the handle types
// in use. Instantiating a derived stack does not instantiate its base's members, hence the
// separate lines for member_stack_h.
template class fitting_detail::member_stack_h<model::modelstack_h<modelstack_t>, model::abc_modelstack_i, model_t>;
template class fitting_detail::member_stack_h<data::datastack_h<datastack_t>, data::abc_datastack_i, data_t>;
template class model::modelstack_h<modelstack_t>;
template class data::datastack_h<datastack_t>;

} // namespace kestro::core
