// The database's two files and its session record.
#include "scattering/materials/database.hpp"

namespace kestro::scattering::mdb {

template <class H>
void mdbh_h<H>::save(cereal::BinaryOutputArchive&, unsigned int) const {
  kestro_throw("the database's session record is not available yet");
}

template <class H>
void mdbh_h<H>::load(cereal::BinaryInputArchive&, unsigned int) {
  kestro_throw("the database's session record is not available yet");
}

template <class H>
void mdbh_h<H>::load_materials_db(std::string const&, std::string const&) {
  kestro_throw("Error while loading material database: not available yet");
}

template <class H>
void mdbh_h<H>::save_materials_db(std::string) const {
  kestro_throw("Error while saving material database: not available yet");
}

template <class H>
void mdbh_h<H>::load_elements_db(std::string const&, std::string const&) {
  kestro_throw("Error while loading elements database: not available yet");
}

template <class H>
void mdbh_h<H>::save_elements_db(std::string) const {
  kestro_throw("Error while saving elements database: not available yet");
}

template void mdbh_h<mdb_t>::save(cereal::BinaryOutputArchive&, unsigned int) const;
template void mdbh_h<mdb_t>::load(cereal::BinaryInputArchive&, unsigned int);
template void mdbh_h<mdb_t>::load_materials_db(std::string const&, std::string const&);
template void mdbh_h<mdb_t>::save_materials_db(std::string) const;
template void mdbh_h<mdb_t>::load_elements_db(std::string const&, std::string const&);
template void mdbh_h<mdb_t>::save_elements_db(std::string) const;

} // namespace kestro::scattering::mdb
