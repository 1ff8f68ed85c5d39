// Shared helpers of the materials tests: registration of the material classes
// (the deliverables register them at load time), an independent little-endian
// byte writer for golden records, archive round trips and small factories.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <cereal/archives/binary.hpp>

#include "core/serialization/handle_records.hpp"
#include "core/serialization/input_archive.hpp"
#include "scattering/materials/database.hpp"
#include "tests/support/archive_bytes.hpp"
#include "tests/support/error_text.hpp"

namespace material_fixtures {

namespace mdb = kestro::scattering::mdb;
using kestro::scattering::mdb_t;
using kestro::scattering::record_t;
using kestro::scattering::sf_t;
using kestro::scattering::sfq_t;

using mdb::register_material_classes;

/// Little-endian bytes written by hand, independently of the archive code.
class bytes {
public:
  template <class T>
  bytes& raw(T value) {
    char b[sizeof(T)];
    std::memcpy(b, &value, sizeof(T));
    text.append(b, sizeof(T));
    return *this;
  }
  bytes& u32(std::uint32_t v) { return raw(v); }
  bytes& i32(std::int32_t v) { return raw(v); }
  bytes& u64(std::uint64_t v) { return raw(v); }
  bytes& f32(float v) { return raw(v); }
  bytes& f64(double v) { return raw(v); }
  bytes& str(std::string const& s) {
    u64(s.size());
    text += s;
    return *this;
  }
  bytes& f64s(std::vector<double> const& v) {
    u64(v.size());
    for (double x : v) f64(x);
    return *this;
  }
  std::string text;
};

using archive_support::archive_bytes;

/// The handle record of `handle` alone.
template <class H>
std::string handle_bytes(H const& handle) {
  return archive_bytes([&](cereal::BinaryOutputArchive& ar) { kestro::core::serialization::save_handle(ar, handle); });
}

/// Loads one handle of type H from `text`, expecting every byte read.
template <class H>
H load_handle_from(std::string const& text) {
  kestro::core::serialization::binary_input_archive ar(text.data(), text.size());
  H handle;
  kestro::core::serialization::load_handle(ar, handle);
  if (ar.bytes_left() != 0) throw std::runtime_error("bytes left after the record");
  return handle;
}

inline sf_t xray_table(std::vector<double> energies, std::vector<double> f1, std::vector<double> f2) {
  return sf_t(std::unique_ptr<mdb::abc_sf_i>(
      new mdb::xsf_h<sf_t>(std::move(energies), std::move(f1), std::move(f2))));
}
inline sf_t neutron_constant(std::complex<double> b) {
  return sf_t(std::unique_ptr<mdb::abc_sf_i>(new mdb::nsf_const_h<sf_t>(b)));
}
inline sfq_t cromer_mann(std::vector<double> coefficients) {
  return sfq_t(std::unique_ptr<mdb::abc_sfq_i>(new mdb::cromermann_h<sfq_t>(std::move(coefficients))));
}
inline mdb::element_info_t element(std::string name, std::string symbol, int Z) {
  return mdb::element_info_t(std::unique_ptr<mdb::abc_element_info_i>(
      new mdb::element_info_h<mdb::element_info_t>(std::move(name), std::move(symbol), Z)));
}
inline record_t amorphous(std::string name, double density, std::vector<mdb::element_t> entries) {
  return record_t(std::unique_ptr<mdb::abc_record_i>(
      new mdb::amorphous_record_h<record_t>(std::move(name), density, std::move(entries))));
}
inline record_t crystal(std::string name, double density, std::vector<mdb::element_t> entries,
                        mdb::unitcell_record_t cell) {
  return record_t(std::unique_ptr<mdb::abc_record_i>(
      new mdb::crystal_record_h<record_t>(std::move(name), density, std::move(entries), cell)));
}
inline mdb_t database() { return mdb_t(std::unique_ptr<mdb::abc_mdbi_h>(new mdb::mdbh_h<mdb_t>())); }

/// The database class behind `db`.
inline mdb::mdbh_h<mdb_t>& database_of(mdb_t const& db) { return dynamic_cast<mdb::mdbh_h<mdb_t>&>(*db.impl); }

/// The text of the exception `f` throws (as std::exception), or "" when none.
template <class F>
std::string error_of(F&& f) {
  return test_support::error_of(std::forward<F>(f), "");
}

} // namespace material_fixtures
