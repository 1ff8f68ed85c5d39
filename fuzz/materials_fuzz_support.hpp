// Shared by the materials fuzz targets: class registration, a private folder
// for the input files (removed at exit), and the rule that every input ends in success or a
// kestro_exc.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "tests/materials/material_fixtures.hpp"
#include "tests/support/private_folder.hpp"

namespace materials_fuzz {

/// A folder of this process, made once (with the material classes registered)
/// and removed with everything in it when the process exits.
inline std::string const& folder() {
  static test_folders::private_folder const made = [] {
    material_fixtures::register_material_classes();
    try {
      return test_folders::private_folder("kestro_materials_fuzz_");
    } catch (std::runtime_error const& e) {
      std::fprintf(stderr, "%s\n", e.what());
      std::abort();
    }
  }();
  return made.path();
}

/// Writes `size` bytes at `data` into `name` inside folder(); answers the path.
inline std::string write_input(char const* name, std::uint8_t const* data, std::size_t size) {
  std::string const path = folder() + "/" + name;
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<char const*>(data),
                                                                static_cast<std::streamsize>(size));
  return path;
}

/// Runs `body`; a kestro_exc is an ordinary outcome, any other exception a finding.
template <class F>
void expect_success_or_kestro_exc(F&& body) {
  try {
    body();
  } catch (kestro::kestro_exc const&) {
  } catch (std::exception const& e) {
    std::fprintf(stderr, "unexpected exception: %s\n", e.what());
    std::abort();
  }
}

/// Runs `body`, which reads a formula: besides a kestro_exc, the conversion
/// errors of digits too large for their type ("stoi", "stod") are ordinary.
template <class F>
void expect_formula_outcome(F&& body) {
  expect_success_or_kestro_exc([&] {
    try {
      body();
    } catch (std::out_of_range const& e) {
      if (std::string(e.what()) != "stoi" && std::string(e.what()) != "stod") throw;
    }
  });
}

} // namespace materials_fuzz
