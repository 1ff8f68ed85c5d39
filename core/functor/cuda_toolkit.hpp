// Where the CUDA toolkit lies, where its compiler is, and which GPU
// architecture to compile for.
//
//   std::string root = kestro::core::functor::cuda_toolkit_root();
//   std::string nvcc = kestro::core::functor::nvcc_path(root);
//   std::string arch = kestro::core::functor::gpu_arch_flags();  // "-gencode arch=compute_86,code=sm_86"
//
// The architecture comes from KESTRO_CUDA_ARCH when it is set, else from the
// compute capability of the current device as the CUDA runtime library reports
// it. The runtime is never linked: it is searched and loaded with dlopen once per
// module (each deliverable has its own probe) and stays loaded.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>

namespace kestro::core::functor {

/// Runtime library names the probe tries, in this order.
inline constexpr std::array<char const*, 5> cudart_candidates = {
    "libcudart.so.13", "libcudart.so.12", "libcudart.so.11", "libcudart.so.10", "libcudart.so"};

/// The value of CUDA_HOME when set and not empty, else of CUDA_PATH when set and
/// not empty, else "". Reads the environment at every call.
std::string cuda_toolkit_root();

/// `root`/bin/nvcc in the platform's native form.
std::string nvcc_path(std::string const& root);

/// "-gencode arch=compute_<A>,code=sm_<A>" for the target architecture A. Throws
/// kestro_exc when A can be taken neither from KESTRO_CUDA_ARCH nor from a device.
std::string gpu_arch_flags();

/// The body of the one-time runtime search; only the architecture lookup starts
/// it (through once-only initialisation). Safe to call directly only before any
/// architecture lookup of the process has run the probe.
void probe_cuda_runtime();

namespace cuda_detail {

/// The two compiler arguments of the architecture option, built directly:
/// {"-gencode", "arch=compute_<A>,code=sm_<A>"}.
struct arch_words {
  std::string gencode;
  std::string target;
};

/// A runtime library found by a search: both entry points, or none.
struct cuda_runtime {
  int (*get_device)(int*) = nullptr;
  int (*get_attribute)(int*, int, int) = nullptr;
  bool found() const { return get_device != nullptr && get_attribute != nullptr; }
};

/// The search of the probe over `names`: for each name, `root`/lib64/<name> when
/// the root is not empty and something exists there, then the bare name through
/// the loader's own search path. A file below the root is loaded only when it is
/// a regular file and a whole shared object (checked and loaded through one
/// descriptor); a FIFO, device, folder, cut or garbled file there is passed over
/// without blocking or loading. A library lacking either function is closed; the
/// one that passes stays loaded for the life of the process. An error of the
/// file-status query other than "not found" is thrown unchanged.
cuda_runtime find_cuda_runtime(std::string const& root, std::span<char const* const> names);

/// A from KESTRO_CUDA_ARCH with a leading "sm_" removed (so "sm_" alone gives
/// ""), or nothing when the variable is unset or empty.
std::optional<std::string> arch_from_environment();

/// A from the device that `runtime` reports: major*10+minor, or "75" when a query
/// fails or answers a compute capability outside 1.0 to 99.9 (a negative or
/// absurd number, a minor above 9). Throws the no-runtime kestro_exc when
/// `runtime` was not found.
std::string arch_from_runtime(cuda_runtime const& runtime);

/// The option words of gpu_arch_flags (once-only probe included).
arch_words gpu_arch_words();
/// The option words for a given A.
arch_words arch_words_for(std::string const& arch);

} // namespace cuda_detail
} // namespace kestro::core::functor
