// The load-time initialisation: each module has, right after it is loaded,
// its own complete session table, exactly the registered classes of the
// core and their class versions; handles made by another module find their
// rows by class name.
#include <dlfcn.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "core/serialization/class_version.hpp"
#include "core/serialization/handler_registry.hpp"
#include "core/serialization/setting_handlers.hpp"
#include "core/serialization/input_archive.hpp"
#include "core/workspace/load_time.hpp"
#include "core/workspace/project_registry.hpp"
#include "core/workspace/session_entities.hpp"
#include "core/workspace/type_hash.hpp"
#include "scattering/materials/database.hpp"
#include "scattering/materials/element_info.hpp"
#include "scattering/materials/records.hpp"
#include "scattering/materials/scattering_factors.hpp"
#include "standins/impl/free_parameter.hpp"
#include "tests/workspace/session_fixtures.hpp"

namespace {

namespace ws = kestro::core::workspace;
namespace ser = kestro::core::serialization;
using kestro::core::parameter_t;

namespace mdb = kestro::scattering::mdb;
using kestro::scattering::record_t;
using kestro::scattering::sf_t;
using kestro::scattering::sfq_t;

/// Registered names of the classes every module registers at load time, sorted.
std::vector<std::string> const load_time_names{
    "amorphous_record_handler", "cromermann_handler", "crystal_record_handler", "element_info_handler",
    "nsf_const_handler",        "nsf_handler",        "xsf_handler"};

/// Type hashes of the eleven classes whose version 0 is declared at load time.
std::vector<std::size_t> const load_time_versions{
    typeid(mdb::element_db_t).hash_code(),
    typeid(mdb::materials_db_t).hash_code(),
    typeid(mdb::element_t).hash_code(),
    typeid(mdb::unitcell_record_t).hash_code(),
    typeid(mdb::amorphous_record_h<record_t>).hash_code(),
    typeid(mdb::crystal_record_h<record_t>).hash_code(),
    typeid(mdb::xsf_h<sf_t>).hash_code(),
    typeid(mdb::nsf_h<sf_t>).hash_code(),
    typeid(mdb::nsf_const_h<sf_t>).hash_code(),
    typeid(mdb::cromermann_h<sfq_t>).hash_code(),
    typeid(mdb::element_info_h<mdb::element_info_t>).hash_code(),
};

// One shared library and the functions looked up in it by name. The library is never closed, so
// the function pointers, and the tables and type information they return, stay valid until the
// process ends.
struct probe {
  void* library = nullptr;
  bool (*initialised)() = nullptr;
  ws::session_entity_serializer const* (*table)() = nullptr;
  // Fills the given buffer with the registered names, one a line, and returns how many there are;
  // names() relies on both.
  std::size_t (*registered_names)(char*, std::size_t) = nullptr;
  std::uint32_t (*class_version)(std::size_t) = nullptr;
  std::type_info const* (*parameter_type)() = nullptr;
  // A parameter made by the library goes back through delete_parameter, so the module that created
  // it also destroys it.
  parameter_t* (*new_parameter)() = nullptr;
  void (*delete_parameter)(parameter_t*) = nullptr;

  explicit probe(char const* path) {
    // dlopen runs the library's static initialisers before it returns, so the probe sees the state
    // right after loading. RTLD_LOCAL keeps the library's symbols from serving libraries loaded
    // later, and RTLD_NOW makes an unresolved symbol fail here, not at a first call.
    library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    // The function pointers stay null, ready() answers false and the tests report dlerror().
    if (!library) return;
    find(initialised, "probe_initialised");
    find(table, "probe_session_table");
    find(registered_names, "probe_registered_names");
    find(class_version, "probe_class_version");
    find(parameter_type, "probe_parameter_type");
    find(new_parameter, "probe_new_parameter");
    find(delete_parameter, "probe_delete_parameter");
  }
  // F is deduced from the member, so the member's declared type decides how the function is
  // called. Nothing compares it with the exported function: a signature changed on one side must
  // be changed on the other. A missing symbol leaves the member null.
  template <class F>
  void find(F& f, char const* name) {
    f = reinterpret_cast<F>(dlsym(library, name));
  }
  // To be asserted before any of the pointers is called.
  bool ready() const {
    return library && initialised && table && registered_names && class_version && parameter_type &&
           new_parameter && delete_parameter;
  }

  // The buffer starts as 65536 zero bytes, so the text ends at the first zero byte. The names are
  // sorted because the expected list is sorted.
  std::vector<std::string> names() const {
    std::string buffer(1 << 16, '\0');
    std::size_t const count = registered_names(buffer.data(), buffer.size());
    std::vector<std::string> out;
    std::istringstream lines(buffer.substr(0, buffer.find('\0')));
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    std::sort(out.begin(), out.end());
    // Checks the split against the library's own count: seven names must give seven lines. Text
    // cut off at the end of the buffer would give fewer.
    EXPECT_EQ(out.size(), count);
    return out;
  }
};

// The library is loaded at the first call and shared by the tests after that, so a change one test
// makes in it is seen by the next.
probe& first() {
  static probe p(KESTRO_SESSION_PROBE_A);
  return p;
}
// The path must name another library than the first: dlopen returns the same handle for a library
// already loaded, and both tables would be one.
probe& second() {
  static probe p(KESTRO_SESSION_PROBE_B);
  return p;
}

// Compares three tables: this binary's and those of the two libraries.
TEST(LoadTime, EachModuleHasItsOwnCompleteSessionTable) {
  ASSERT_TRUE(first().ready()) << dlerror();
  ASSERT_TRUE(second().ready()) << dlerror();
  EXPECT_TRUE(ws::load_time_initialised());
  EXPECT_TRUE(first().initialised());
  EXPECT_TRUE(second().initialised());

  auto const* a = first().table();
  auto const* b = second().table();
  EXPECT_NE(a, b);
  EXPECT_NE(a, ws::session_entity_serializers);
  // This binary's row count bounds the walk through all three tables, so the libraries must be
  // built with the same rows in the same order.
  for (std::size_t row = 0; row < ws::session_entity_serializer_count; ++row) {
    SCOPED_TRACE(row);
    auto const& own = ws::session_entity_serializers[row];
    ASSERT_NE(own.type, nullptr);
    for (auto const* other : {a, b}) {
      ASSERT_NE(other[row].type, nullptr);
      EXPECT_NE(other[row].type, own.type); // each module has its own type information
      // The type_info addresses differ, yet same_type must match them; a lookup by address alone
      // would miss a handle from another module.
      EXPECT_TRUE(ws::same_type(*other[row].type, *own.type));
      EXPECT_EQ(other[row].type_hash, own.type_hash);
      EXPECT_NE(other[row].load_slot, own.load_slot);
    }
  }
}

// Depends on what has been registered so far in this process. The last test registers further
// handlers in this binary, so this one stands before it.
TEST(LoadTime, RightAfterLoadEachModuleHoldsExactlyTheLoadTimeClasses) {
  ASSERT_TRUE(first().ready()) << dlerror();
  EXPECT_EQ(first().names(), load_time_names);
  for (std::size_t hash : load_time_versions) EXPECT_EQ(first().class_version(hash), 0u);

  // This test binary is a module of its own: the same classes, nothing more.
  std::vector<std::string> own;
  for (auto const& entry : ser::handlers().name_to_hash) own.push_back(entry.first);
  std::sort(own.begin(), own.end());
  EXPECT_EQ(own, load_time_names);
  // Each map must hold seven entries, so a class entered in one map but not in another is noticed.
  // The version list is longer, eleven, because four of its classes have no registered handler
  // name.
  EXPECT_EQ(ser::handlers().factories.size(), load_time_names.size());
  EXPECT_EQ(ser::handlers().hash_to_name.size(), load_time_names.size());
  EXPECT_EQ(ser::handlers().typename_to_name.size(), load_time_names.size());
  for (std::size_t hash : load_time_versions) EXPECT_EQ(ser::class_version(hash), 0u);

  // Each class's `name` is its registered name.
  using cereal::detail::Handler;
  EXPECT_STREQ(Handler<mdb::amorphous_record_h<record_t>>::name, "amorphous_record_handler");
  EXPECT_STREQ(Handler<mdb::crystal_record_h<record_t>>::name, "crystal_record_handler");
  EXPECT_STREQ(Handler<mdb::xsf_h<sf_t>>::name, "xsf_handler");
  EXPECT_STREQ(Handler<mdb::nsf_h<sf_t>>::name, "nsf_handler");
  EXPECT_STREQ(Handler<mdb::nsf_const_h<sf_t>>::name, "nsf_const_handler");
  EXPECT_STREQ(Handler<mdb::cromermann_h<sfq_t>>::name, "cromermann_handler");
  EXPECT_STREQ(Handler<mdb::element_info_h<mdb::element_info_t>>::name, "element_info_handler");
}

TEST(LoadTime, AHandleMadeInAnotherModuleFindsItsRowByClassName) {
  ASSERT_TRUE(first().ready()) << dlerror();
  kestro::standins::register_standin_handlers();
  // Type information for the same class as parameter_t here, but at the library's address, as the
  // next check confirms.
  std::type_info const& foreign = *first().parameter_type();
  EXPECT_NE(&foreign, &typeid(parameter_t));
  // The lookup must end in this binary's own table, at row 0, not in the library's.
  EXPECT_EQ(ws::find_session_entity_row(foreign), &ws::session_entity_serializers[0]);

  // The inner block ends before delete_parameter is called, so both projects and the handles they
  // hold are gone by then.
  parameter_t* made = first().new_parameter();
  {
    ws::project_h project("", "");
    project.insert_entity("p", *made);
    parameter_t* stored = project.get_entity<parameter_t>("p");
    ASSERT_NE(stored, nullptr);
    // The stored handle shares the implementation made in the library; inserting it copies no
    // state.
    EXPECT_EQ(stored->impl, made->impl);

    // Written here, with this module's registry, and read back here.
    ser::register_setting_handlers();
    ws::project_h loaded("", "");
    session_fixtures::load_record(loaded, session_fixtures::save_record(project, 1), 1);
    // 4.0 is the value the library gives its new parameter, so it has passed from the library
    // through the record into the loaded project.
    EXPECT_EQ(loaded.get_entity<parameter_t>("p")->impl->value(), 4.0);
  }
  first().delete_parameter(made);
}

} // namespace
