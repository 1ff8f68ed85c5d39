// The multilayer's index error object. Like the core's other ready-made error
// objects, each source file that includes this header has its own class and
// its own instance, made at load time and destroyed at exit. Include it from
// source files only.
#pragma once

#include "core/errors.hpp"

namespace kestro::scattering::multilayer {
namespace {

class multilayer_index_exc : public kestro_exc {
public:
  explicit multilayer_index_exc(std::string const& message) : kestro_exc(message) {}
};

/// Raised (as a kestro_exc with this text) for an index outside the stack list.
[[maybe_unused]] multilayer_index_exc const multilayer_index_error("Wrong multilayer index");

} // namespace
} // namespace kestro::scattering::multilayer
