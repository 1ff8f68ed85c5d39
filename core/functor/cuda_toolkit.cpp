#include "core/functor/cuda_toolkit.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "core/errors.hpp"
#include "core/functor/shared_object.hpp"

namespace kestro::core::functor {

namespace {

constexpr int attribute_major = 75;
constexpr int attribute_minor = 76;
/// The largest major compute capability taken from a device.
constexpr int max_major = 99;

/// Written only inside the once-only probe, read after it.
struct probe_state {
  std::once_flag once;
  cuda_detail::cuda_runtime runtime;
};

probe_state& probe() {
  static probe_state state;
  return state;
}

std::string environment(char const* name) {
  char const* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

/// Loads `path` (a bare name goes through the loader's own search) and keeps it
/// when both entry points resolve; a library lacking either is closed. Answers
/// whether it was kept.
bool try_runtime(char const* path, cuda_detail::cuda_runtime& out) {
  void* library = dlopen(path, RTLD_NOW);
  if (!library) return false;
  auto* get_device = reinterpret_cast<int (*)(int*)>(dlsym(library, "cudaGetDevice"));
  auto* get_attribute = reinterpret_cast<int (*)(int*, int, int)>(dlsym(library, "cudaDeviceGetAttribute"));
  if (!get_device || !get_attribute) {
    dlclose(library);
    return false;
  }
  out.get_device = get_device;
  out.get_attribute = get_attribute;
  return true;
}

/// Loads the file `path` through one descriptor, so that the file loaded is
/// the file checked: it is opened without blocking (a FIFO or device there
/// would otherwise hold the open for ever), and only a regular file that is
/// a whole shared object (a cut one would end the process with a bus error
/// in the loader) is loaded, as "/proc/self/fd/<n>". The loader knows the
/// library by that name while it stays loaded, so the descriptor is closed
/// only once it is not: it stays open for a runtime kept (which is never
/// closed) and for a library the loader still holds after its close.
bool try_runtime_file(std::filesystem::path const& path, cuda_detail::cuda_runtime& out) {
  int const fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
      !shared_object_detail::whole_shared_object(fd, static_cast<std::uint64_t>(status.st_size))) {
    ::close(fd);
    return false;
  }
  std::string const name = shared_object_detail::descriptor_path(fd);
  if (try_runtime(name.c_str(), out)) return true;
  if (void* still_loaded = dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
    dlclose(still_loaded);
    return false;
  }
  ::close(fd);
  return false;
}

} // namespace

std::string cuda_toolkit_root() {
  std::string root = environment("CUDA_HOME");
  if (root.empty()) root = environment("CUDA_PATH");
  return root;
}

std::string nvcc_path(std::string const& root) {
  return (std::filesystem::path(root) / "bin" / "nvcc").native();
}

namespace cuda_detail {

cuda_runtime find_cuda_runtime(std::string const& root, std::span<char const* const> names) {
  cuda_runtime runtime;
  for (char const* name : names) {
    if (!root.empty()) {
      std::filesystem::path const candidate = std::filesystem::path(root) / "lib64" / name;
      if (std::filesystem::exists(candidate) && try_runtime_file(candidate, runtime)) return runtime;
    }
    if (try_runtime(name, runtime)) return runtime;
  }
  return runtime;
}

std::optional<std::string> arch_from_environment() {
  std::string arch = environment("KESTRO_CUDA_ARCH");
  if (arch.empty()) return std::nullopt;
  if (arch.starts_with("sm_")) arch.erase(0, 3);
  return arch;
}

std::string arch_from_runtime(cuda_runtime const& runtime) {
  if (!runtime.found()) {
    kestro_throw(
        "GPU JIT: could not load CUDA runtime (cudart) for architecture auto-detection. Install the CUDA "
        "toolkit, ensure cudart is discoverable (Windows: add the toolkit bin directory to PATH or set "
        "CUDA_PATH; Linux: libcudart in the dynamic linker path or under $CUDA_HOME/lib64), or set "
        "KESTRO_CUDA_ARCH (e.g. sm_89).");
  }
  int device = 0;
  int major = 0;
  int minor = 0;
  if (runtime.get_device(&device) != 0 || runtime.get_attribute(&major, attribute_major, device) != 0 ||
      runtime.get_attribute(&minor, attribute_minor, device) != 0) {
    return "75";
  }
  // A compute capability outside these bounds is no answer (and major * 10 +
  // minor could overflow or name another one): it counts as a failed query.
  if (major < 1 || major > max_major || minor < 0 || minor > 9) return "75";
  return std::to_string(major * 10 + minor);
}

arch_words arch_words_for(std::string const& arch) {
  return {"-gencode", "arch=compute_" + arch + ",code=sm_" + arch};
}

arch_words gpu_arch_words() {
  if (std::optional<std::string> arch = arch_from_environment()) return arch_words_for(*arch);
  probe_state& state = probe();
  std::call_once(state.once, probe_cuda_runtime);
  return arch_words_for(arch_from_runtime(state.runtime));
}

} // namespace cuda_detail

void probe_cuda_runtime() {
  probe().runtime = cuda_detail::find_cuda_runtime(cuda_toolkit_root(), cudart_candidates);
}

std::string gpu_arch_flags() {
  cuda_detail::arch_words const words = cuda_detail::gpu_arch_words();
  return words.gencode + " " + words.target;
}

} // namespace kestro::core::functor
