// Texts for the loads that refuse keys crowding one hash bucket: `n` texts
// that all land in one bucket of a standard map sized for `n` entries (the
// standard text hash has a fixed seed, so a forged file can choose such
// keys), and `n` counted ones of the same form.
//
//   auto const keys = crowded_keys::make("k", 1200);
//   load(record_of(keys.crowded));   // refused
//   load(record_of(keys.counted));   // loads
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace crowded_keys {

struct key_sets {
  std::vector<std::string> crowded;
  std::vector<std::string> counted;
};

/// `prefix` followed by numbers: the first `n` that share one bucket, and 0..n-1.
inline key_sets make(std::string const& prefix, std::size_t n) {
  std::unordered_map<std::string, int> sized;
  sized.reserve(n);
  std::size_t const buckets = sized.bucket_count();
  key_sets keys;
  for (std::size_t i = 0; keys.crowded.size() < n; ++i) {
    std::string key = prefix + std::to_string(i);
    if (std::hash<std::string>{}(key) % buckets == 3) keys.crowded.push_back(std::move(key));
  }
  for (std::size_t i = 0; i < n; ++i) keys.counted.push_back(prefix + std::to_string(i));
  return keys;
}

} // namespace crowded_keys
