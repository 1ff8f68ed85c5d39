// The per-user cache of GPU modules compiled at run time from kernel text.
//
//   auto module = kestro::core::functor::GpuJitCache::instance().get_or_build("sasfit/sphere", source);
//   auto launch = reinterpret_cast<void (*)(...)>(module->launch);
//
// A caller names a module by a key and passes the whole kernel source. The
// cache keeps one folder per key below the cache root ($XDG_CACHE_HOME or
// $HOME/.cache, then "kestro-gpu-jit"), writes "kernel.cu" and the device
// quadrature header "gpu_integration.cuh" there, runs the toolkit's nvcc only
// when "libkestro_gpu_jit.so" is missing or older than "kernel.cu", loads the
// library and resolves its C entry `kestro_gpu_jit_launch` (never called here).
// A module still held by a caller is handed out again for its key without any
// file or environment access. Builds of one key are serialised across threads
// and processes; the library is compiled under a temporary name and renamed into
// place only after the compiler succeeded.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kestro::core::functor {

/// The device quadrature header written beside every kernel, byte for byte.
std::string_view gpu_integration_header();

/// One loaded library. Created empty; owned through std::shared_ptr; the
/// destructor closes the library.
class GpuJitModule {
public:
  GpuJitModule() = default;
  ~GpuJitModule();
  GpuJitModule(GpuJitModule const&) = delete;
  GpuJitModule& operator=(GpuJitModule const&) = delete;

  /// Handle from the dynamic loader; null until the library is loaded.
  void* library_handle = nullptr;
  /// Address of `kestro_gpu_jit_launch` in that library; null until resolved.
  void* launch = nullptr;
};

/// The process-wide cache of one module (each deliverable has its own).
class GpuJitCache {
public:
  /// The cache, created empty on the first call and destroyed at exit; its
  /// destructor only drops the map, so modules held elsewhere stay loaded.
  static GpuJitCache& instance();

  /// The loaded module for `key`, built from `source` when needed; never empty.
  /// `key` is a relative path below the cache root ("a/b" names nested folders);
  /// an empty or absolute key, a "." or ".." component or a NUL byte is refused.
  /// Every failure is a kestro_exc with a "GPU JIT: " message.
  std::shared_ptr<GpuJitModule> get_or_build(std::string const& key, std::string const& source);

  GpuJitCache(GpuJitCache const&) = delete;
  GpuJitCache& operator=(GpuJitCache const&) = delete;

private:
  GpuJitCache() = default;
  ~GpuJitCache() = default;

  /// The live module of `key`, or null; takes `lock` for the lookup only.
  std::shared_ptr<GpuJitModule> live(std::string const& key);
  /// The in-process build lock of one key folder (created on first use, kept).
  std::shared_ptr<std::mutex> build_lock(std::string const& folder);

  /// Guards `modules` and `build_locks`; never held across a build.
  std::mutex lock;
  /// Key to the module last built or loaded for it; never keeps one alive.
  std::unordered_map<std::string, std::weak_ptr<GpuJitModule>> modules;
  /// Key folder to the mutex that serialises builds of it in this process.
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> build_locks;
};

namespace gpu_jit_detail {

/// The cache root from XDG_CACHE_HOME, HOME, or the working folder.
std::string cache_root();

/// Throws "GPU JIT: invalid cache key: " + key unless `key` is a non-empty
/// relative path without NUL bytes and without "." or ".." components (a NUL
/// byte of the key is shown as "\0" in the message).
void check_key(std::string const& key);

} // namespace gpu_jit_detail
} // namespace kestro::core::functor
