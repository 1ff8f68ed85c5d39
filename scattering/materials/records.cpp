// Material records, element entries and their records.
#include "scattering/materials/records.hpp"

#include "core/entities/handle_copy.hpp"
#include "core/serialization/entity_records.hpp"
#include "core/serialization/handler_registry.hpp"
#include "scattering/materials/record_io.hpp"

// Builds material records, copies them, and writes them to and reads them from binary archives as
// untagged fields. Since nothing in the bytes names a field, each load must make the same calls in
// the same order as its save. A crystal record wraps the plain name, density and element list with
// its cell, while an amorphous one is that base record alone. Loading reads into locals and moves
// them into place afterwards, so a list or base part cut short by an exception keeps its former
// content.
KESTRO_HANDLER_NAME("amorphous_record_handler",
                    kestro::scattering::mdb::amorphous_record_h<kestro::scattering::record_t>);
KESTRO_HANDLER_NAME("crystal_record_handler", kestro::scattering::mdb::crystal_record_h<kestro::scattering::record_t>);

namespace kestro::scattering::mdb {

namespace ser = core::serialization;

// The checks read the members after initialization, since the symbol parameter has been moved from
// by then.
element_t::element_t(std::string symbol_, std::int32_t charge_, std::int32_t isotope_, float occupation_,
                     std::int32_t repeats_)
    : symbol(std::move(symbol_)), charge(charge_), isotope(isotope_), occupation(occupation_), repeats(repeats_) {
  // Negative repeats fail here too, with the same text.
  kestro_assert(repeats > 0, "number of repeats of the element == 0");
  // A NaN occupation also stops here, because its comparison with zero is false.
  kestro_assert(occupation > 0.0f, "occupation of the element <= 0");
  kestro_assert(occupation <= 1.0f, "occupation of the element > 1");
}

void save_element_list(cereal::BinaryOutputArchive& ar, std::vector<element_t> const& elements) {
  ser::save_uint64(ar, elements.size());
  for (element_t const& e : elements) {
    // Sits inside the loop, so an empty list writes its count and no class version; the loader
    // mirrors this.
    ser::save_class_version<element_t>(ar);
    ser::save_string(ar, e.symbol);
    save_value(ar, e.charge);
    save_value(ar, e.isotope);
    save_sequence(ar, e.values_a);
    save_sequence(ar, e.values_b);
    save_sequence(ar, e.values_c);
    // Repeats go before occupation, the reverse of the constructor's parameter order.
    save_value(ar, e.repeats);
    save_value(ar, e.occupation);
  }
}

// The 48 leaves out symbol characters and the class version, so it is a lower bound: with 100
// bytes left, a count of 3 needs 144 and is refused before the vector is allocated.
void load_element_list(cereal::BinaryInputArchive& ar, std::vector<element_t>& elements) {
  // An entry takes at least 8 (symbol) + 4 + 4 + 3 x 8 (value lists) + 4 + 4 bytes.
  std::uint64_t const count = ser::load_count(ar, 48);
  std::vector<element_t> read(static_cast<std::size_t>(count));
  for (element_t& e : read) {
    ser::load_class_version<element_t>(ar);
    ser::load_string(ar, e.symbol);
    e.charge = load_value<std::int32_t>(ar);
    e.isotope = load_value<std::int32_t>(ar);
    load_sequence(ar, e.values_a);
    load_sequence(ar, e.values_b);
    load_sequence(ar, e.values_c);
    e.repeats = load_value<std::int32_t>(ar);
    e.occupation = load_value<float>(ar);
  }
  elements = std::move(read);
}

abc_record_i::~abc_record_i() = default;

template <class H>
abc_record_h<H>::abc_record_h(std::string name_, double density, std::vector<element_t> elements)
    : name(std::move(name_)), density_(density), elements_(std::move(elements)) {}

template <class H>
abc_record_h<H>::~abc_record_h() = default;

template <class H>
void abc_record_h<H>::save(cereal::BinaryOutputArchive& ar, unsigned int) const {
  ser::save_string(ar, name);
  save_value(ar, density_);
  save_element_list(ar, elements_);
}

template <class H>
void abc_record_h<H>::load(cereal::BinaryInputArchive& ar, unsigned int) {
  std::string read_name;
  ser::load_string(ar, read_name);
  double const read_density = load_value<double>(ar);
  std::vector<element_t> read_elements;
  load_element_list(ar, read_elements);
  // These three assignments cannot throw, so the base fields change together or not at all.
  name = std::move(read_name);
  density_ = read_density;
  elements_ = std::move(read_elements);
}

template <class H>
crystal_record_h<H>::crystal_record_h(std::string name, double density, std::vector<element_t> elements,
                                      unitcell_record_t cell_)
    : abc_record_h<H>(std::move(name), density, std::move(elements)), cell(cell_) {}

// Goes through the value constructor, so the entries are deep-copied and the entity_base part
// starts default-constructed instead of being copied.
template <class H>
crystal_record_h<H>* crystal_record_h<H>::do_clone() const {
  return new crystal_record_h(this->name, this->density_, this->elements_, cell);
}

template <class H>
void crystal_record_h<H>::save(cereal::BinaryOutputArchive& ar, unsigned int version) const {
  ser::save_class_version<abc_record_h<H>>(ar);
  abc_record_h<H>::save(ar, version);
  ser::save_class_version<unitcell_record_t>(ar);
  // Six doubles, 48 bytes, with no count in front because the array size is fixed.
  for (double value : cell.values) save_value(ar, value);
}

template <class H>
void crystal_record_h<H>::load(cereal::BinaryInputArchive& ar, unsigned int version) {
  ser::load_class_version<abc_record_h<H>>(ar);
  abc_record_h<H>::load(ar, version);
  ser::load_class_version<unitcell_record_t>(ar);
  unitcell_record_t read;
  for (double& value : read.values) value = load_value<double>(ar);
  // The old cell stays until all six values have been read.
  cell = read;
}

// Save and load are inherited unchanged, as there is no cell to store.
template <class H>
amorphous_record_h<H>* amorphous_record_h<H>::do_clone() const {
  return new amorphous_record_h(this->name, this->density_, this->elements_);
}

// The member templates are defined only in this source file and the header declares these
// instances extern, so a handler for another handle type needs its own instantiation here.
template class abc_record_h<record_t>;
template class crystal_record_h<record_t>;
template class amorphous_record_h<record_t>;

void register_amorphous_record_handler() { ser::register_handler_class<amorphous_record_h<record_t>>(); }
void register_crystal_record_handler() { ser::register_handler_class<crystal_record_h<record_t>>(); }

} // namespace kestro::scattering::mdb

namespace kestro::scattering {

record_t::record_t(std::unique_ptr<mdb::abc_record_i>&& implementation) : base_type(std::move(implementation)) {}
record_t::~record_t() = default;

record_t* record_t::clone() const { return core::clone_handle(*this); }

} // namespace kestro::scattering

namespace kestro::core::serialization {
template <>
void load_handle<scattering::record_t>(cereal::BinaryInputArchive& ar, scattering::record_t& handle) {
  load_entity_handle(ar, handle);
}
} // namespace kestro::core::serialization
