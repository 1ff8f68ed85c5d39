// The Python-backed regression estimator: the learner is the estimator's
// bound Python object, reached through five callbacks that the package's
// regressor binding installs once per module:
//
//   kestro::core::regressor::python_regressor_callbacks table{&fit, &predict, &score, &dumps, &loads};
//   kestro::core::regressor::install_python_regressor_callbacks(table);
//   regressor_t r(std::make_unique<python_regressor_h<regressor_t>>(models, initial, 1000, 100));
//   r.impl->bind_python_object(learner);     // fit, predict and score now go to `learner`
//
// Every callback gets the bound object first and, last, an error flag (0 on
// entry) and a message (empty on entry) to set on failure. Each call holds
// the interpreter lock for exactly its duration (PyGILState_Ensure/Release),
// so the estimator may be used from the Python caller's thread or from a
// training thread that does not hold the lock.
#pragma once

#include <string>

#include "core/fitting/estimator.hpp"

struct _object;
using PyObject = _object;

namespace kestro::core::regressor {

/// The binding's callbacks; a null entry is a slot not installed.
struct python_regressor_callbacks {
  void (*fit)(PyObject* learner, array_t<double> features, array_t<double> targets, int& error,
              std::string& message) = nullptr;
  array_t<double> (*predict)(PyObject* learner, array_t<double> features, int& error, std::string& message) = nullptr;
  double (*score)(PyObject* learner, array_t<double> features, array_t<double> targets, int& error,
                  std::string& message) = nullptr;
  std::string (*dumps)(PyObject* learner, int& error, std::string& message) = nullptr;
  void (*loads)(PyObject* learner, std::string state, int& error, std::string& message) = nullptr;
};

/// Installs the table of this module (each slot replaced; safe against calls
/// running on other threads). Installing a table with null slots uninstalls them.
void install_python_regressor_callbacks(python_regressor_callbacks const& callbacks) noexcept;
/// The table of this module as installed now.
python_regressor_callbacks installed_python_regressor_callbacks() noexcept;

/// The estimator whose learner is a Python object.
template <class H>
class python_regressor_h : public abc_regressor_h<H> {
public:
  using typename abc_regressor_h<H>::array_type;

  python_regressor_h() = default;
  python_regressor_h(modelstack_t models, datastack_t initial, int nsamples, int ntests)
      : abc_regressor_h<H>(std::move(models), std::move(initial), nsamples, ntests) {}
  /// Copies the estimator; no Python object is bound to the copy.
  python_regressor_h(python_regressor_h const& other) = default;
  ~python_regressor_h() override;

  python_regressor_h* do_clone() const override { return new python_regressor_h(*this); }

  /// Without a bound object: nothing. Else the fit callback; a reported
  /// failure raises kestro_exc "Error in 'fit' method: <message>", a slot not
  /// installed "Error in 'fit' method: callback not installed".
  void fit(array_type const& features, array_type const& targets) const override;
  /// Without a bound object: an empty array (shape 0 x 0). Else as fit.
  array_type predict(array_type const& features) const override;
  /// Without a bound object: +inf. Else as fit.
  double score(array_type const& features, array_type const& targets) const override;

  /// Refuses an estimator without a bound object (kestro_exc "Python object is
  /// not set"). Asks the learner for its state first, so that a failed dumps
  /// writes nothing; then the class version of abc_regressor_h (first time),
  /// the estimator record and the state (uint64 byte count, bytes).
  void save(cereal::BinaryOutputArchive& ar, unsigned int version) const override;
  /// Reads the estimator record, then hands the state to the archive's Python
  /// object through loads ("Python object is not set" when the archive carries
  /// none).
  void load(cereal::BinaryInputArchive& ar, unsigned int version) override;
};

extern template class python_regressor_h<regressor_t>;

} // namespace kestro::core::regressor
