// Two ready-made error objects that each including translation unit builds at
// load time, in this order, and destroys in reverse order at exit. Nothing
// throws them; they exist so that every deliverable carries the same load-time
// state. Include this header from source files only.
#pragma once

#include "core/errors.hpp"

namespace kestro {
namespace {

class array_mismatch_exc : public kestro_exc {
public:
  explicit array_mismatch_exc(std::string const& message) : kestro_exc(message) {}
};

class max_min_exc : public kestro_exc {
public:
  explicit max_min_exc(std::string const& message) : kestro_exc(message) {}
};

[[maybe_unused]] array_mismatch_exc const array_mismatch_error("Size mismatch for input and output arrays");
[[maybe_unused]] max_min_exc const max_min_error("Minimum value is larger then maximum");

} // namespace
} // namespace kestro
