// Scattering factors, form factors and their handles.
#include "scattering/materials/scattering_factors.hpp"

#include <cmath>
#include <string>

#include "core/entities/handle_copy.hpp"
#include "core/number_text.hpp"
#include "core/serialization/entity_records.hpp"
#include "core/serialization/handler_registry.hpp"
#include "scattering/materials/interpolation.hpp"
#include "scattering/materials/record_io.hpp"

// Turns a wavelength or a momentum transfer into a scattering factor, using energy tables, a
// constant or a sum of exponentials. Tables arrive through the three-vector constructor or through
// load, and both paths end in set_tables, which checks them and derives the logarithms that
// evaluation reuses. Evaluating a table converts the wavelength to an energy with the subclass's
// wl2en, finds one interval and interpolates both parts in it. The handles sf_t and sfq_t clone
// and load through shared entity helpers, while the handler names and registration functions tie
// the implementations to serialized records.
KESTRO_HANDLER_NAME("xsf_handler", kestro::scattering::mdb::xsf_h<kestro::scattering::sf_t>);
KESTRO_HANDLER_NAME("nsf_handler", kestro::scattering::mdb::nsf_h<kestro::scattering::sf_t>);
KESTRO_HANDLER_NAME("nsf_const_handler", kestro::scattering::mdb::nsf_const_h<kestro::scattering::sf_t>);
KESTRO_HANDLER_NAME("cromermann_handler", kestro::scattering::mdb::cromermann_h<kestro::scattering::sfq_t>);

namespace kestro {

namespace interpolation_detail {

void too_large(double x, double xmax) {
  kestro_throw("interpolation error: x value (" + fixed_text(x) + ") is too large, xmax=" + fixed_text(xmax));
}

void too_small(double x, double xmin) {
  kestro_throw("interpolation error: x value (" + fixed_text(x) + ")is too small, xmin=" + fixed_text(xmin));
}

// Finds the cause by elimination: an empty abscissa table first, then too few values, and NaN for
// whatever remains. A caller must therefore have one of these three failures in hand, or the last
// message would be misleading.
void unreadable(std::size_t abscissae, std::size_t values, double x) {
  if (abscissae == 0) kestro_throw("interpolation error: the abscissa table is empty");
  if (values < abscissae)
    kestro_throw("interpolation error: the value table has " + std::to_string(values) + " entries for " +
                 std::to_string(abscissae) + " abscissae");
  (void)x;
  kestro_throw("interpolation error: x value is NaN");
}
} // namespace interpolation_detail

namespace scattering {

sf_impl_exc::sf_impl_exc() : kestro_exc("scattering factor is unknown") {}

// Copying into a kestro_exc drops the derived type, so a catch clause for sf_impl_exc does not
// receive this exception; catch kestro_exc instead.
void throw_unknown() { throw kestro_exc(sf_impl_exc()); }

namespace mdb {

abc_sf_i::~abc_sf_i() = default;
abc_sfq_i::~abc_sfq_i() = default;

namespace {

[[noreturn]] void refuse_entry(char const* table, std::size_t i, double value, std::string const& what) {
  kestro_throw(std::string("scattering factor table: ") + table + "[" + std::to_string(i) +
               "] = " + shortest_text(value) + " " + what);
}

/// Throws kestro_exc unless the tables can be read on the axes evaluation uses
/// (linear energies and f1, logarithmic energies and f2): three equal lengths,
/// finite energies above zero and in non-decreasing order (equal neighbours
/// mark an absorption edge), finite f1, finite f2 above zero. Empty tables pass;
/// evaluating them fails.
void check_tables(std::vector<double> const& energies, std::vector<double> const& f1, std::vector<double> const& f2) {
  // Lengths come first so that the later loops and set_tables may treat the three tables as
  // parallel.
  if (f1.size() != energies.size() || f2.size() != energies.size())
    kestro_throw("scattering factor table of " + std::to_string(energies.size()) + " energies has " +
                 std::to_string(f1.size()) + " f1 and " + std::to_string(f2.size()) + " f2 values");
  for (std::size_t i = 0; i < energies.size(); ++i) {
    double const e = energies[i];
    // Infinity would pass the two comparisons below, so finiteness needs its own test.
    if (!std::isfinite(e)) refuse_entry("energies", i, e, "is not a finite number");
    if (!(e > 0.0)) refuse_entry("energies", i, e, "is not greater than zero");
    // The strict comparison lets an edge repeat its energy: {5, 7, 7} passes, while {7, 5} is
    // refused at index 1. The i > 0 test keeps the first entry from reading before the table.
    if (i > 0 && e < energies[i - 1])
      refuse_entry("energies", i, e,
                   "is below energies[" + std::to_string(i - 1) + "] = " + shortest_text(energies[i - 1]));
  }
  for (std::size_t i = 0; i < f1.size(); ++i)
    if (!std::isfinite(f1[i])) refuse_entry("f1", i, f1[i], "is not a finite number");
  for (std::size_t i = 0; i < f2.size(); ++i) {
    if (!std::isfinite(f2[i])) refuse_entry("f2", i, f2[i], "is not a finite number");
    // Zero has no finite logarithm, and set_tables stores ln f2 for every entry.
    if (!(f2[i] > 0.0)) refuse_entry("f2", i, f2[i], "is not greater than zero");
  }
}

} // namespace

template <class H>
abc_sf_h<H>::abc_sf_h(std::vector<double> energies, std::vector<double> f1, std::vector<double> f2) {
  set_tables(std::move(energies), std::move(f1), std::move(f2));
}

template <class H>
abc_sf_h<H>::~abc_sf_h() = default;

template <class H>
void abc_sf_h<H>::set_tables(std::vector<double> energies, std::vector<double> f1, std::vector<double> f2) {
  check_tables(energies, f1, f2);
  // The logarithms are built in locals, from the arguments, before those are moved from. A failed
  // check or allocation up to here leaves all five members untouched, and the moves that follow
  // put them in step with one another.
  std::vector<double> log_e(energies.size()), log_f2(f2.size());
  for (std::size_t i = 0; i < energies.size(); ++i) log_e[i] = std::log(energies[i]);
  for (std::size_t i = 0; i < f2.size(); ++i) log_f2[i] = std::log(f2[i]);
  energies_ = std::move(energies);
  f1_ = std::move(f1);
  f2_ = std::move(f2);
  log_energies_ = std::move(log_e);
  log_f2_ = std::move(log_f2);
}

template <class H>
std::complex<double> abc_sf_h<H>::operator()(double wavelength) const {
  double const energy = wl2en(wavelength);
  // One search serves both parts: f1 and f2 share the abscissae, so both
  // interpolations would find the same interval and fail the same way.
  if (f2_.size() < energies_.size()) interpolation_detail::unreadable(energies_.size(), f2_.size(), energy);
  double end_f1 = 0.0;
  // The search runs on plain energies and yields p, the upper index of the interval [p - 1, p]. It
  // writes end_f1 when the answer is an end value, which is why p == 0 has to return before
  // anything indexes p - 1.
  std::size_t const p = interpolation_detail::locate(energy, energies_, f1_, true, end_f1);
  // With raise, only an energy equal to the first one answers an end value.
  if (p == 0) return {end_f1, -f2_[0]};
  double const real = interpolation_detail::linear_at(p, energy, energies_, f1_);
  // f2 is interpolated on logarithmic axes and negated to give f1 - i f2. With energies 100 and
  // 10000 and f2 values 4 and 1, an energy of 1000 lies halfway in the logarithms, so f2 is sqrt(4
  // * 1) = 2 and the imaginary part is -2.
  double const imaginary = -interpolation_detail::log_linear_at(std::log(energy), log_energies_[p - 1],
                                                                log_energies_[p], log_f2_[p - 1], log_f2_[p]);
  return {real, imaginary};
}

template <class H>
void abc_sf_h<H>::save(cereal::BinaryOutputArchive& ar, unsigned int) const {
  // The logarithms stay out of the record because load rebuilds them through set_tables. The order
  // written here must match the order load reads.
  save_sequence(ar, energies_);
  save_sequence(ar, f1_);
  save_sequence(ar, f2_);
}

template <class H>
void abc_sf_h<H>::load(cereal::BinaryInputArchive& ar, unsigned int) {
  // Reading into locals keeps the current tables if the archive fails partway through.
  std::vector<double> e, a, b;
  load_sequence(ar, e);
  load_sequence(ar, a);
  load_sequence(ar, b);
  // set_tables would also refuse unequal lengths, but with a kestro_exc; testing here reports a
  // malformed record as cereal::Exception.
  if (a.size() != e.size() || b.size() != e.size())
    throw cereal::Exception("scattering factor table of " + std::to_string(e.size()) + " energies has " +
                            std::to_string(a.size()) + " f1 and " + std::to_string(b.size()) + " f2 values");
  set_tables(std::move(e), std::move(a), std::move(b));
}

template <class H>
double xsf_h<H>::wl2en(double wavelength) const {
  // The constant is hc in eV m, and 1e10 converts from metres to angstrom: 1.5418 angstrom gives
  // about 8041.5 eV.
  return (1.2398418743309972e-6 / wavelength) * 1e10;
}

template <class H>
xsf_h<H>* xsf_h<H>::do_clone() const {
  // The copy constructor carries the tables and their logarithms over together, so a clone needs
  // no new check or logarithm.
  return new xsf_h(*this);
}

template <class H>
double nsf_h<H>::wl2en(double wavelength) const {
  // Energy falls with the square of the wavelength: 2 angstrom gives about 0.02045 eV, a quarter
  // of the value at 1 angstrom.
  return 0.08180420235572412 / (wavelength * wavelength);
}

template <class H>
nsf_h<H>* nsf_h<H>::do_clone() const {
  return new nsf_h(*this);
}

template <class H>
std::complex<double> nsf_const_h<H>::operator()(double) const {
  return scattering_length;
}

template <class H>
void nsf_const_h<H>::save(cereal::BinaryOutputArchive& ar, unsigned int) const {
  save_value(ar, scattering_length.real());
  save_value(ar, scattering_length.imag());
}

template <class H>
void nsf_const_h<H>::load(cereal::BinaryInputArchive& ar, unsigned int) {
  // The real part is read first, as save writes it, and the member is assigned only after both
  // reads succeed.
  double const real = load_value<double>(ar);
  double const imaginary = load_value<double>(ar);
  scattering_length = {real, imaginary};
}

template <class H>
nsf_const_h<H>* nsf_const_h<H>::do_clone() const {
  // Only the length is passed on and the base part starts afresh, so a field added to this class
  // must also be handed over here.
  return new nsf_const_h(scattering_length);
}

template <class H>
double cromermann_h<H>::operator()(double q) const {
  std::ptrdiff_t const m = static_cast<std::ptrdiff_t>(coefficients.size());
  // Without this return, n would be 0 for an empty vector and coefficients[0] would be read out of
  // bounds.
  if (m == 0) return 0.0;
  // Nine coefficients give n = 4: a at indices 0 to 3, c at 4 and b at 5 to 8. A single
  // coefficient gives n = 0 and is returned as the constant.
  std::ptrdiff_t const n = (m - 1) / 2;
  // The divisor is 16 pi^2, so s equals (q / 4 pi)^2. At q = 0 each exponential is 1 and the
  // result is the sum of the a values plus c.
  double const s = (q * q) / 157.91367041742973;
  double sum = 0.0;
  for (std::ptrdiff_t i = 0; i < n; ++i) sum = sum + std::exp(-coefficients[n + 1 + i] * s) * coefficients[i];
  return sum + coefficients[n];
}

template <class H>
void cromermann_h<H>::save(cereal::BinaryOutputArchive& ar, unsigned int) const {
  save_sequence(ar, coefficients);
}

template <class H>
void cromermann_h<H>::load(cereal::BinaryInputArchive& ar, unsigned int) {
  // Any count is accepted, since evaluation derives n from the size.
  load_sequence(ar, coefficients);
}

template <class H>
cromermann_h<H>* cromermann_h<H>::do_clone() const {
  return new cromermann_h(coefficients);
}

// These match the extern template declarations in the header. The member bodies are visible only
// here, so using another handle type needs its own instantiation in this file.
template class abc_sf_h<sf_t>;
template class xsf_h<sf_t>;
template class nsf_h<sf_t>;
template class nsf_const_h<sf_t>;
template class cromermann_h<sfq_t>;

void register_xsf_handler() { core::serialization::register_handler_class<xsf_h<sf_t>>(); }
void register_nsf_handler() { core::serialization::register_handler_class<nsf_h<sf_t>>(); }
void register_nsf_const_handler() { core::serialization::register_handler_class<nsf_const_h<sf_t>>(); }
void register_cromermann_handler() { core::serialization::register_handler_class<cromermann_h<sfq_t>>(); }

} // namespace mdb

sf_t::sf_t(std::unique_ptr<mdb::abc_sf_i>&& implementation) : base_type(std::move(implementation)) {}
sf_t::~sf_t() = default;

sf_t* sf_t::clone() const { return core::clone_handle(*this); }


sfq_t::sfq_t(std::unique_ptr<mdb::abc_sfq_i>&& implementation) : base_type(std::move(implementation)) {}
sfq_t::~sfq_t() = default;

sfq_t* sfq_t::clone() const { return core::clone_handle(*this); }


} // namespace scattering
} // namespace kestro

namespace kestro::core::serialization {
template <>
void load_handle<scattering::sf_t>(cereal::BinaryInputArchive& ar, scattering::sf_t& handle) {
  load_entity_handle(ar, handle);
}
template <>
void load_handle<scattering::sfq_t>(cereal::BinaryInputArchive& ar, scattering::sfq_t& handle) {
  load_entity_handle(ar, handle);
}
} // namespace kestro::core::serialization
