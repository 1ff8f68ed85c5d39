// Every module carries its own copy of the core library, and with it its own
// statics: a registration made in one module must not be seen by another,
// however the loader binds them.
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct probe {
  void* library = nullptr;
  void (*register_settings)() = nullptr;
  std::size_t (*registered_names)() = nullptr;
  std::uint32_t (*declare_version)(std::size_t, std::uint32_t) = nullptr;

  probe(char const* path, int mode) {
    library = dlopen(path, RTLD_NOW | mode);
    if (!library) return;
    register_settings = reinterpret_cast<void (*)()>(dlsym(library, "probe_register_settings"));
    registered_names = reinterpret_cast<std::size_t (*)()>(dlsym(library, "probe_registered_names"));
    declare_version = reinterpret_cast<std::uint32_t (*)(std::size_t, std::uint32_t)>(
        dlsym(library, "probe_declare_version"));
  }
  bool ready() const { return library && register_settings && registered_names && declare_version; }

  template <class F>
  F entry(char const* name) const {
    return library ? reinterpret_cast<F>(dlsym(library, name)) : nullptr;
  }
};

TEST(ModuleStatics, EachModuleHasItsOwnRegistryAndVersionTable) {
  // The first copy is bound globally, as an interpreter started with
  // RTLD_GLOBAL would; the second locally, as CPython loads extensions.
  probe first(KESTRO_PROBE_A, RTLD_GLOBAL);
  probe second(KESTRO_PROBE_B, RTLD_LOCAL);
  ASSERT_TRUE(first.ready()) << dlerror();
  ASSERT_TRUE(second.ready()) << dlerror();

  std::size_t const before = second.registered_names();
  first.register_settings();
  EXPECT_GT(first.registered_names(), before);
  EXPECT_EQ(second.registered_names(), before);

  std::size_t const hash = 0x5eed5eedu;
  EXPECT_EQ(first.declare_version(hash, 7), 7u);
  EXPECT_EQ(second.declare_version(hash, 3), 3u);
  EXPECT_EQ(first.declare_version(hash, 0), 7u);
}

// An archive opened by one module's code may be read on by another's (an
// outside serializer opens it, the project module loads its own records from
// it): the back-references read by the second module find the objects that the
// first one read.
TEST(ModuleStatics, AnArchiveOpenedInOneModuleIsReadOnInAnother) {
  probe first(KESTRO_PROBE_A, RTLD_LOCAL);
  probe second(KESTRO_PROBE_B, RTLD_LOCAL);
  ASSERT_TRUE(first.ready()) << dlerror();
  ASSERT_TRUE(second.ready()) << dlerror();
  using write_f = std::size_t (*)(char*, std::size_t, int);
  using open_f = void* (*)(char const*, std::size_t);
  using close_f = void (*)(void*);
  using read_f = void const* (*)(void*);
  auto const write = first.entry<write_f>("probe_write_settings");
  auto const open = first.entry<open_f>("probe_open_archive");
  auto const close = first.entry<close_f>("probe_close_archive");
  auto const read_first = first.entry<read_f>("probe_read_setting");
  auto const read_second = second.entry<read_f>("probe_read_setting");
  ASSERT_TRUE(write && open && close && read_first && read_second);

  // Enough objects that ids hashed differently would land in other buckets.
  int const count = 200;
  std::string bytes(1 << 16, '\0');
  bytes.resize(write(bytes.data(), bytes.size(), count));
  ASSERT_FALSE(bytes.empty());
  void* archive = open(bytes.data(), bytes.size());
  std::vector<void const*> read;
  for (int i = 0; i < count; ++i) read.push_back(read_first(archive));
  int shared = 0;
  for (int i = 0; i < count; ++i) shared += read[i] != nullptr && read_second(archive) == read[i];
  close(archive);
  EXPECT_EQ(shared, count) << "back-references read by the second module that find the first module's objects";
}

} // namespace
