// The radiation source handle.
#include "scattering/source.hpp"

#include "core/entities/handle_copy.hpp"
#include "core/serialization/entity_records.hpp"

namespace kestro::core {
// Implements the source handle, whose three readings forward to the shared implementation after
// checking that one is present. Cloning and loading go through the common entity helpers, and the
// constrained handle template is instantiated here to match the header's extern declaration.
template class constrained_entity_t<scattering::source::abc_source_i>;
} // namespace kestro::core

namespace kestro::scattering {

source_impl_exc::source_impl_exc() : kestro_exc("source has not been initialized or provided") {}

namespace {
source_impl_exc const& no_source() {
  // Built on first use and kept until program exit, so the returned reference stays valid for
  // every reader.
  static source_impl_exc const error;
  return error;
}
} // namespace

namespace source {
abc_source_i::~abc_source_i() = default;
} // namespace source

source_t::source_t(std::unique_ptr<source::abc_source_i>&& implementation) : base_type(std::move(implementation)) {}
source_t::~source_t() = default;

source_t* source_t::clone() const { return core::clone_handle(*this); }

std::string source_t::units() const {
  // The check must come before the dereference, because a default-constructed handle has no
  // implementation.
  kestro_assert(impl != nullptr, no_source());
  return impl->units();
}

double source_t::wavelength() const {
  kestro_assert(impl != nullptr, no_source());
  return impl->wavelength();
}

int source_t::type() const {
  kestro_assert(impl != nullptr, no_source());
  return impl->type();
}

} // namespace kestro::scattering

namespace kestro::core::serialization {
template <>
void load_handle<scattering::source_t>(cereal::BinaryInputArchive& ar, scattering::source_t& handle) {
  load_entity_handle(ar, handle);
}
} // namespace kestro::core::serialization
