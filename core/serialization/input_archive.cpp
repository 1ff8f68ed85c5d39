// The system's binary input archive and the pointer tracking it carries.
#include "core/serialization/input_archive.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <stdexcept>

#include "core/serialization/pointer_tracking.hpp"

namespace kestro::core::serialization {
namespace detail {

// Gives cereal's binary archive a known end and a per-archive table of the objects its pointer
// records made. bounded_source serves bytes either from memory, through the inherited get area, or
// from another stream buffer, where source_left is the count that rules. A binary_input_archive
// builds this source first, passes its stream to the cereal base, then creates the tracking.
// Record loaders reach that tracking through tracking_of, add an object under its id at its first
// occurrence and find it again on later references.
bounded_source::bounded_source(char const* data, std::size_t size) : reader(this) {
  char* begin = const_cast<char*>(data); // the get area is only read
  setg(begin, begin, begin + size);
}

// No get area is set here, so each read from the stream goes through the overrides below and
// source_left cannot fall out of step.
bounded_source::bounded_source(std::streambuf* source_buffer, std::size_t size)
    : source(source_buffer), source_left(size), reader(this) {}

bounded_source::~bounded_source() = default;

std::size_t bounded_source::remaining() const noexcept {
  return source ? source_left : static_cast<std::size_t>(egptr() - gptr());
}

std::streamsize bounded_source::xsgetn(char* s, std::streamsize n) {
  if (!source) return std::streambuf::xsgetn(s, n);
  if (n <= 0) return 0;
  // With 10 bytes left, a request for 16 asks the source for 10 and answers 10; cereal's archive
  // throws when it gets fewer bytes than it asked for.
  auto const wanted = std::min<std::size_t>(static_cast<std::size_t>(n), source_left);
  std::streamsize const got = source->sgetn(s, static_cast<std::streamsize>(wanted));
  if (got > 0) source_left -= static_cast<std::size_t>(got);
  // If 10 were wanted and only 6 came, the subtraction leaves 4 bytes that do not exist; zero
  // keeps remaining() from vouching for them in later size checks.
  if (got < static_cast<std::streamsize>(wanted)) source_left = 0; // the stream ended before its measured end
  return got;
}

bounded_source::int_type bounded_source::underflow() {
  // For memory this is called only once the get area is used up, so there is nothing to refill
  // from.
  if (!source) return traits_type::eof();
  if (source_left == 0) return traits_type::eof();
  // A peek: the byte stays in the source, so source_left does not change. uflow is the one that
  // takes it and counts it.
  return source->sgetc();
}

bounded_source::int_type bounded_source::uflow() {
  if (!source) return traits_type::eof();
  if (source_left == 0) return traits_type::eof();
  int_type const c = source->sbumpc();
  if (traits_type::eq_int_type(c, traits_type::eof()))
    source_left = 0;
  else
    --source_left;
  return c;
}

std::streamsize bounded_source::showmanyc() {
  std::size_t const left = remaining();
  // In the stream buffer protocol -1 means that no more bytes will come, while 0 would only mean
  // that none are known to be ready.
  return left == 0 ? -1 : static_cast<std::streamsize>(left);
}

namespace {
/// Bytes from the current read position of `stream` to its end; the position
/// is left unchanged.
std::size_t measure(std::istream& stream) {
  std::streambuf* buffer = stream.rdbuf();
  if (!buffer) throw std::invalid_argument("binary_input_archive: the stream has no buffer");
  auto const here = buffer->pubseekoff(0, std::ios_base::cur, std::ios_base::in);
  if (here == std::streampos(-1)) throw std::invalid_argument("binary_input_archive: the stream is not seekable");
  auto const end = buffer->pubseekoff(0, std::ios_base::end, std::ios_base::in);
  // The seek back happens as part of this test, so on success the buffer stands where it was
  // before measuring.
  if (end == std::streampos(-1) || buffer->pubseekpos(here, std::ios_base::in) != here)
    throw std::invalid_argument("binary_input_archive: the stream is not seekable");
  // From position 100 in a stream ending at 260 this gives 160; a position at or past the end
  // gives 0 instead of a wrapped difference.
  return end > here ? static_cast<std::size_t>(end - here) : 0;
}
} // namespace

namespace {
/// The finaliser of SplitMix64.
constexpr std::uint64_t mix64(std::uint64_t z) noexcept {
  // Each step can be undone (an xor with its own right shift, a product with an odd number modulo
  // 2^64), so different inputs never mix to the same value.
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

/// A new secret for an archive's id hash: the next step of a SplitMix64
/// sequence whose start is drawn from the random device once per module, so an
/// archive costs no read of the device.
std::uint64_t new_id_secret() noexcept {
  static std::uint64_t const start = (std::uint64_t{std::random_device{}()} << 32) | std::random_device{}();
  static std::atomic<std::uint64_t> drawn{0};
  // Relaxed order is enough: threads need distinct steps, and no other data is published through
  // the counter. As the multiplier below is odd and mix64 is one-to-one, distinct steps give
  // distinct secrets.
  std::uint64_t const step = drawn.fetch_add(1, std::memory_order_relaxed) + 1;
  return mix64(start + step * 0x9e3779b97f4a7c15ull);
}
} // namespace

// The bucket count 0 is there only because the hasher is the constructor's second argument.
pointer_tracking::pointer_tracking() : entries(0, id_hash{new_id_secret()}) {}

std::size_t pointer_tracking::id_hash::operator()(std::uint32_t id) const noexcept {
  return static_cast<std::size_t>(mix64(id ^ secret));
}

pointer_tracking::entry const& pointer_tracking::find(std::uint32_t id) const {
  auto const found = entries.find(id);
  if (found == entries.end())
    throw cereal::Exception("Error while trying to deserialize a smart pointer. Could not find id " +
                            std::to_string(id));
  if (!found->second.complete)
    throw cereal::Exception("pointer id " + std::to_string(id) +
                            " refers to an object whose record is still being read (a cyclic reference)");
  return found->second;
}

pointer_tracking::entry& pointer_tracking::add(std::uint32_t id, entry e) {
  // Bit 31 only marks a first occurrence: 0x80000005 is stored as 5, the bare id that later
  // references carry, and 0x80000000 becomes 0 and is refused.
  std::uint32_t const number = id & 0x7fffffffu;
  if (number == 0) throw cereal::Exception("pointer id 0 cannot start an object record");
  auto const [where, inserted] = entries.emplace(number, std::move(e));
  if (!inserted) throw cereal::Exception("pointer id " + std::to_string(number) + " is defined twice");
  // References to elements of an unordered_map survive rehashing, so the caller can still complete
  // this entry after nested records have added theirs.
  return where->second;
}

void pointer_tracking::enter() {
  // The test comes before the increment, so an enter that throws must not be paired with leave. At
  // depth 255 one more record is accepted; at 256 the next one throws.
  if (depth >= binary_input_archive::max_record_depth)
    throw cereal::Exception("records are nested deeper than " +
                            std::to_string(binary_input_archive::max_record_depth) + " levels");
  ++depth;
}

pointer_tracking& tracking_of(cereal::BinaryInputArchive& ar) {
  auto* own = dynamic_cast<binary_input_archive*>(&ar);
  if (!own)
    throw cereal::Exception(
        "pointer records load only from kestro::core::serialization::binary_input_archive");
  return own->pointer_records();
}

} // namespace detail

// measure runs before bounded_source is constructed, so a null or unseekable buffer throws before
// any part of the archive exists.
binary_input_archive::binary_input_archive(std::istream& stream, std::string base_directory_)
    : detail::bounded_source(stream.rdbuf(), detail::measure(stream)),
      cereal::BinaryInputArchive(detail::bounded_source::stream()), base_directory(std::move(base_directory_)),
      tracking(std::make_unique<detail::pointer_tracking>()) {}

binary_input_archive::binary_input_archive(void const* data, std::size_t size, std::string base_directory_)
    : detail::bounded_source(static_cast<char const*>(data), data ? size : 0),
      cereal::BinaryInputArchive(detail::bounded_source::stream()), base_directory(std::move(base_directory_)),
      tracking(std::make_unique<detail::pointer_tracking>()) {}

// Defined here because the header only declares pointer_tracking, and unique_ptr needs the
// complete type to delete it.
binary_input_archive::~binary_input_archive() = default;

} // namespace kestro::core::serialization
