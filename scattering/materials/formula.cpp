// The chemical formula reader.
#include "scattering/materials/database.hpp"

namespace kestro::scattering::mdb {

template <class H>
record_t mdbh_h<H>::formula_to_record(std::string, double) const {
  kestro_throw("Invalid formula format: the formula reader is not available yet");
}

template record_t mdbh_h<mdb_t>::formula_to_record(std::string, double) const;

} // namespace kestro::scattering::mdb
