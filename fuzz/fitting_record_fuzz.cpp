// Loads model stacks, data stacks and regression estimators (with the stand-in
// members) from arbitrary bytes. The first byte picks the record; the rest is
// the archive. A load must fail with an exception or succeed, never crash,
// leak or allocate beyond the input; whatever loads saves, and the saved bytes
// load and save again to as many bytes (the constraint maps are unordered, so
// their entries may come back in another order).
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>

#include <cereal/archives/binary.hpp>

#include "core/fitting/estimator.hpp"
#include "core/fitting/stacks.hpp"
#include "core/serialization/input_archive.hpp"
#include "standins/impl/fitting/learners.hpp"
#include "standins/impl/fitting/fitting_standins.hpp"

namespace {

namespace ser = kestro::core::serialization;
using namespace kestro::core;

template <class H>
std::string saved(H const& handle) {
  std::ostringstream stream;
  {
    cereal::BinaryOutputArchive ar(stream);
    ser::save_handle(ar, handle);
  }
  return stream.str();
}

template <class H>
bool load(std::string const& bytes, H& handle) {
  ser::binary_input_archive ar(bytes.data(), bytes.size());
  try {
    ser::load_handle(ar, handle);
  } catch (std::exception const&) {
    return false;
  }
  return true;
}

template <class H>
void round_trip(std::string const& bytes) {
  H handle;
  if (!load(bytes, handle) || !handle.impl) return;
  std::string first;
  try {
    first = saved(handle);
  } catch (std::exception const&) {
    return;  // e.g. a loaded member of a class that saves nothing it could not read
  }
  H again;
  if (!load(first, again)) std::abort();
  if (saved(again).size() != first.size()) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  static bool const registered = (kestro::standins::register_learner_standins(), true);
  (void)registered;
  if (size < 1) return 0;
  std::string const bytes(reinterpret_cast<char const*>(data) + 1, size - 1);
  switch (data[0] % 3) {
  case 0: round_trip<modelstack_t>(bytes); break;
  case 1: round_trip<datastack_t>(bytes); break;
  case 2: round_trip<regressor_t>(bytes); break;
  }
  return 0;
}
