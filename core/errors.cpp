/*
 * Builds each error's text once, at construction, so that reading it later only hands out a stored
 * string; the throwing helpers all end in a kestro_exc made here.
 */
#include "core/errors.hpp"

#include <locale>
#include <sstream>
#include <utility>

#include "core/error_objects.hpp"

namespace kestro {

namespace {
std::string long_form(std::string const& message, char const* file, char const* function, int line) {
  std::ostringstream out;
  out.exceptions(std::ios::badbit);   // memory running out is thrown, not a cut text
  out.imbue(std::locale::classic());  // no digit groups in the line, whatever the host chose
  out << file << ":" << line << ": " << function << ": " << message;
  // Calling str() on an rvalue stream lets the text be moved out of its buffer instead of copied.
  return std::move(out).str();
}
} // namespace

kestro_exc::kestro_exc(std::string const& message) : std::runtime_error(message), text(message) {}

kestro_exc::kestro_exc(std::string const& message, char const* file, char const* function, int line)
    : std::runtime_error(message), text(long_form(message, file, function, line)) {}

kestro_exc::~kestro_exc() = default;

// The pointer leads into this object's own text, so it is valid only while the error lives and is
// not assigned to.
char const* kestro_exc::what() const noexcept { return text.c_str(); }

std::string error_text(std::exception const& error) {
  // The pointer form of the cast gives null for a foreign exception instead of throwing. A
  // three-character text with NUL in the middle comes back whole here; what() would give one
  // character.
  if (auto const* own = dynamic_cast<kestro_exc const*>(&error)) return own->full_text();
  return error.what();
}

void kestro_throw(std::string const& message) { throw kestro_exc(message); }

void kestro_assert(bool condition, std::string const& message) {
  if (!condition) throw kestro_exc(message);
}

void kestro_assert(bool condition, kestro_exc const& error) {
  if (!condition) throw kestro_exc(error);
}

namespace core {
object_impl_exc::object_impl_exc(char const* header, char const* function, int line)
    : kestro_exc("attempt to call method of class with empty implementation", header, function, line) {}
} // namespace core

} // namespace kestro
