// The core library's one exception type and the helpers that throw it.
//
//   kestro::kestro_assert(n > 0, "count must be positive");
//   kestro::kestro_throw("not implemented");
//
// Callers see the text and the std::runtime_error base, and the module layers
// turn it into a Python RuntimeError with its whole text as the message
// (full_text: what() ends at a NUL byte the text may hold).
#pragma once

#include <stdexcept>
#include <string>

namespace kestro {

/// The core's own error. The std::runtime_error base always holds the bare
/// message; `what()` answers `text`, which is either that message or the long
/// form "file:line: function: message".
class kestro_exc : public std::runtime_error {
public:
  /// `text` is the message itself.
  explicit kestro_exc(std::string const& message);
  /// `text` is "<file>:<line>: <function>: <message>"; file and function are
  /// non-null C texts.
  kestro_exc(std::string const& message, char const* file, char const* function, int line);
  ~kestro_exc() override;

  kestro_exc(kestro_exc const&) = default;
  kestro_exc& operator=(kestro_exc const&) = default;

  char const* what() const noexcept override;
  /// The whole text, also when it holds a NUL byte (what() ends there).
  std::string const& full_text() const noexcept { return text; }

private:
  std::string text;
};

/// The whole text of `error`: full_text() of a kestro_exc, else what(). For
/// messages that quote another error.
std::string error_text(std::exception const& error);

/// Throws a kestro_exc built from `message`; never returns.
[[noreturn]] void kestro_throw(std::string const& message);

/// Returns when `condition` holds, else throws a kestro_exc built from `message`.
void kestro_assert(bool condition, std::string const& message);

/// As above for a C text: the message becomes a std::string only on failure,
/// so a passing check allocates nothing whatever the length of its literal.
inline void kestro_assert(bool condition, char const* message) {
  if (!condition) [[unlikely]] kestro_throw(message);
}

/// Returns when `condition` holds, else throws a kestro_exc copy of `error`:
/// both texts survive, the dynamic type does not (a subclass is sliced).
void kestro_assert(bool condition, kestro_exc const& error);

namespace core {

/// The error of an operation on a handle whose implementation is empty:
/// "<header>:<line>: <function>: attempt to call method of class with empty
/// implementation".
class object_impl_exc : public kestro_exc {
public:
  object_impl_exc(char const* header, char const* function, int line);
};

} // namespace core
} // namespace kestro
