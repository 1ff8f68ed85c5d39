// A second source file of the handler records test with a file-local handler
// class of the same name as one in the test's own file: two distinct classes
// whose platform type names, and so type hashes, are equal.
#include "persistence/record_fixtures.hpp"

namespace {

/// Same qualified name as the test file's own file-local class.
class file_local_h : public record_fixtures::shape_i {
public:
  void save(cereal::BinaryOutputArchive&, unsigned int) const override {}
  void load(cereal::BinaryInputArchive&, unsigned int) override {}
};

} // namespace

namespace record_fixtures {

std::type_info const& other_file_local_type() { return typeid(file_local_h); }

std::shared_ptr<shape_i> make_other_file_local() { return std::make_shared<file_local_h>(); }

void register_other_file_local(char const* name) {
  kestro::core::serialization::register_handler(
      name, typeid(file_local_h), []() -> void* { return new file_local_h(); },
      &kestro::core::serialization::throw_pointer<file_local_h>);
}

} // namespace record_fixtures
