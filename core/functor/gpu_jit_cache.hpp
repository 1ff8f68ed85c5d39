// The per-user cache of GPU modules compiled at run time from kernel text.
//
//   auto module = kestro::core::functor::GpuJitCache::instance().get_or_build("sasfit/sphere", source);
//   auto launch = reinterpret_cast<void (*)(...)>(module->launch);
//
// A caller names a module by a key and passes the whole kernel source. The
// cache keeps one folder per key below the cache root ($XDG_CACHE_HOME or
// $HOME/.cache, then "kestro-gpu-jit"), writes "kernel.cu" and the device
// quadrature header "gpu_integration.cuh" there, runs the toolkit's nvcc only
// when "libkestro_gpu_jit.so" is missing, older than "kernel.cu", or not a
// whole shared object (cut short or garbled: it is removed and built again),
// loads the library and resolves its C entry `kestro_gpu_jit_launch` (never
// called here).
// A source that differs from the stored "kernel.cu" removes the library before
// it is written, so it is always built anew, whatever the timestamps say (and
// also after a build of it failed or was killed, in any process).
// A module still held by a caller is handed out again for its key without any
// file or environment access. Builds of one key are serialised across threads
// and processes; the library is compiled under a temporary name and renamed into
// place only after the compiler succeeded and the file reached the disk.
//
// The cache root and every folder below it down to the key folder must be
// folders of the effective user that nobody else can write (the root may be a
// link; nothing below it is followed): the folders are walked through open
// descriptors, the compiler works in the open key folder, and the library is
// checked and loaded through one descriptor, so no name can be switched to
// another file between the checks and the load.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kestro::core::functor {

namespace gpu_jit_detail {
struct key_lock;
}

/// The device quadrature header written beside every kernel, byte for byte.
std::string_view gpu_integration_header();

/// One loaded library. Created empty; owned through std::shared_ptr; the
/// destructor closes the library and then its file (for a module the cache
/// handed out, under the lock of its key folder, so that a later load of the
/// folder in this process waits for the close).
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
  /// The open file the library was loaded from (as "/proc/self/fd/<n>"), or
  /// -1. Kept open while the library is loaded, so that the name the loader
  /// knows it by is never that of another file; closed by the destructor, or
  /// kept for the life of the process when the loader still holds the library
  /// after its close.
  int library_file = -1;
  /// The lock of the key folder the library was loaded from; set by the cache
  /// when it hands the module out (null before, and for a module dropped on a
  /// failure, which is closed without it).
  std::shared_ptr<gpu_jit_detail::key_lock> loaded_from;
};

/// The process-wide cache of one module (each deliverable has its own).
class GpuJitCache {
public:
  /// The cache, created empty on the first call and destroyed at exit; its
  /// destructor only drops the map, so modules held elsewhere stay loaded.
  static GpuJitCache& instance();

  /// The loaded module for `key`, built from `source` when needed; never empty.
  /// `key` is a relative path below the cache root ("a/b" names nested folders);
  /// an empty or absolute key, an empty, "." or ".." component (so also a
  /// trailing or doubled "/"), a NUL byte, or a component after the first
  /// named as one of the files of a key's folder is refused (check_key).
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
  std::shared_ptr<gpu_jit_detail::key_lock> build_lock(std::string const& folder);

  /// Guards `modules` and `build_locks`; never held across a build.
  std::mutex lock;
  /// Key to the module last built or loaded for it; never keeps one alive.
  std::unordered_map<std::string, std::weak_ptr<GpuJitModule>> modules;
  /// Key folder to the lock that serialises its builds, loads and closes in
  /// this process.
  std::unordered_map<std::string, std::shared_ptr<gpu_jit_detail::key_lock>> build_locks;
};

namespace gpu_jit_detail {

/// The cache root from XDG_CACHE_HOME, HOME, or the working folder.
std::string cache_root();

/// Throws "GPU JIT: invalid cache key: " + key unless `key` is a non-empty
/// relative path without NUL bytes and without empty, "." or ".." components,
/// so that each key folder has exactly one key, and without a component after
/// the first that is named as one of the files the cache keeps in a key's
/// folder ("k/kernel.cu" would need a folder where key "k" keeps its source);
/// a NUL byte of the key is shown as "\0" in the message.
void check_key(std::string const& key);

/// Test seams, null in normal use; set them only while no request or release
/// runs. `on_release` runs in the destructor of a handed-out module before it
/// takes its key folder's lock; `on_wait_for_release` runs when a request finds
/// such a release unfinished, just before it waits for the library's close.
extern void (*on_release)();
extern void (*on_wait_for_release)();

} // namespace gpu_jit_detail
} // namespace kestro::core::functor
