// The type hash is our own code, yet must give what the platform's
// type_info::hash_code gives here, so that class identities agree.
#include <bits/hash_bytes.h>

#include <complex>
#include <cstdint>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "core/workspace/project.hpp"
#include "core/workspace/type_hash.hpp"
#include "tests/workspace/session_fixtures.hpp"

namespace {

namespace ws = kestro::core::workspace;

struct local_class {}; // internal linkage: its platform name starts with '*'

TEST(TypeHash, EqualsThePlatformHashCodeOfClasses) {
  // Mixes a builtin, plain classes, a template instance and a class with internal linkage. For the
  // last, libstdc++ drops the leading '*' in name() and hashes the rest, and ours must agree.
  std::vector<std::type_info const*> const types{
      &typeid(int),
      &typeid(kestro::core::parameter_t),
      &typeid(kestro::core::constraint_t),
      &typeid(kestro::scattering::shape_t),
      &typeid(kestro::scattering::geometry_t),
      &typeid(kestro::core::project_t),
      &typeid(kestro::core::array_t<std::complex<double>>),
      &typeid(session_fixtures::derived_shape_t),
      &typeid(local_class),
  };
  for (auto const* type : types) {
    SCOPED_TRACE(type->name());
    EXPECT_EQ(ws::type_name_hash(*type), type->hash_code());
  }
}

// The platform's 64-bit hash takes eight bytes at a time and then the remainder. Lengths 0 to 40
// cover the empty input and every remainder from 0 to 7 several times; 21, for instance, is two
// full words and a tail of 5.
TEST(TypeHash, EqualsThePlatformHashOverEveryTailLength) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 generator(7);
  for (std::size_t length = 0; length <= 40; ++length) {
    std::string bytes(length, '\0');
    // The cast keeps the low byte, so values above 127 occur and would expose a sign extension
    // mistake.
    for (auto& b : bytes) b = static_cast<char>(generator());
    SCOPED_TRACE(length);
    EXPECT_EQ(ws::hash_bytes64(bytes.data(), bytes.size(), ws::type_hash_seed),
              std::_Hash_bytes(bytes.data(), bytes.size(), ws::type_hash_seed));
  }
}

// Classes with internal linkage in different source files can share a name, so equal text does not
// prove them equal.
TEST(TypeHash, SameTypeComparesNamesExceptForInternalLinkage) {
  EXPECT_TRUE(ws::same_type(typeid(kestro::scattering::shape_t), typeid(kestro::scattering::shape_t)));
  EXPECT_FALSE(ws::same_type(typeid(kestro::scattering::shape_t), typeid(session_fixtures::derived_shape_t)));
  EXPECT_TRUE(ws::same_type(typeid(local_class), typeid(local_class)));
  EXPECT_FALSE(ws::same_type(typeid(local_class), typeid(int)));
}

} // namespace
