// Every module carries its own copy of the core library, and with it its own
// statics: a registration made in one module must not be seen by another,
// however the loader binds them.
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <string>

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

} // namespace
