// Test-local handler classes and byte helpers shared by the persistence tests
// and the record fuzzer. The classes stand for implementations behind handles:
// two interfaces, registered classes of each, and one unregistered class.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include <cereal/archives/binary.hpp>

#include "core/serialization/checked_io.hpp"
#include "core/serialization/handler_pointer.hpp"
#include "core/serialization/handler_registry.hpp"
#include "core/serialization/input_archive.hpp"
#include "tests/support/archive_bytes.hpp"

namespace record_fixtures {

/// Counts live objects of the fixture classes, to show that failed loads free
/// everything they made.
inline int& live_objects() {
  static int count = 0;
  return count;
}

struct counted {
  counted() { ++live_objects(); }
  counted(counted const&) { ++live_objects(); }
  ~counted() { --live_objects(); }
};

/// First interface: a shape with an optional inner shape.
class shape_i : public counted {
public:
  virtual ~shape_i() = default;
  virtual void save(cereal::BinaryOutputArchive& ar, unsigned int version) const = 0;
  virtual void load(cereal::BinaryInputArchive& ar, unsigned int version) = 0;
};

/// A shape with a number, a child shape and the version it was last given.
class circle_h : public shape_i {
public:
  double radius = 0.0;
  std::shared_ptr<shape_i> inner;
  unsigned int seen_version = 12345;

  void save(cereal::BinaryOutputArchive& ar, unsigned int version) const override {
    const_cast<circle_h*>(this)->seen_version = version;
    ar.saveBinary(&radius, sizeof radius);
    kestro::core::serialization::save_handler_pointer(ar, inner);
  }
  void load(cereal::BinaryInputArchive& ar, unsigned int version) override {
    seen_version = version;
    ar.loadBinary(&radius, sizeof radius);
    kestro::core::serialization::load_handler_pointer(ar, inner);
  }
};

/// A shape with a text label.
class square_h : public shape_i {
public:
  std::string label;
  void save(cereal::BinaryOutputArchive& ar, unsigned int) const override {
    kestro::core::serialization::save_string(ar, label);
  }
  void load(cereal::BinaryInputArchive& ar, unsigned int) override {
    kestro::core::serialization::load_string(ar, label);
  }
};

/// Implements shape_i but is never registered.
class unregistered_h : public shape_i {
public:
  void save(cereal::BinaryOutputArchive&, unsigned int) const override {}
  void load(cereal::BinaryInputArchive&, unsigned int) override {}
};

/// Second interface, unrelated to shape_i.
class colour_i : public counted {
public:
  virtual ~colour_i() = default;
  virtual void save(cereal::BinaryOutputArchive& ar, unsigned int version) const = 0;
  virtual void load(cereal::BinaryInputArchive& ar, unsigned int version) = 0;
};

class red_h : public colour_i {
public:
  bool bright = false;
  void save(cereal::BinaryOutputArchive& ar, unsigned int) const override {
    kestro::core::serialization::save_bool(ar, bright);
  }
  void load(cereal::BinaryInputArchive& ar, unsigned int) override {
    bright = kestro::core::serialization::load_bool(ar);
  }
};

/// Registers the fixture classes (idempotent).
void register_fixture_classes();

// --- bytes of forged archives ---------------------------------------------

inline std::string u32(std::uint32_t v) { return std::string(reinterpret_cast<char const*>(&v), 4); }
inline std::string u64(std::uint64_t v) { return std::string(reinterpret_cast<char const*>(&v), 8); }
inline std::string f64(double v) { return std::string(reinterpret_cast<char const*>(&v), 8); }
inline std::string text(std::string const& s) { return u64(s.size()) + s; }
inline std::string byte(unsigned v) { return std::string(1, static_cast<char>(v)); }

/// Runs `write` on a fresh output archive and answers its bytes.
template <class Write>
std::string saved(Write&& write) {
  return archive_support::archive_bytes(std::forward<Write>(write));
}

} // namespace record_fixtures

KESTRO_HANDLER_NAME("circle_handler", record_fixtures::circle_h);
KESTRO_HANDLER_NAME("square_handler", record_fixtures::square_h);
KESTRO_HANDLER_NAME("red_handler", record_fixtures::red_h);

inline void record_fixtures::register_fixture_classes() {
  kestro::core::serialization::register_handler_class<circle_h>();
  kestro::core::serialization::register_handler_class<square_h>();
  kestro::core::serialization::register_handler_class<red_h>();
}
