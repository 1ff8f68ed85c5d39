// Loading a parameter handle's record when memory runs out: whichever
// allocation fails, in the record or in the wiring of the new implementation,
// the handle keeps what it held (nothing, or its wired expression), so no
// half-wired implementation stays behind where changes would go unheard. This
// binary replaces the global operator new so that the n-th allocation can be
// made to fail.
#include <gtest/gtest.h>

#include <new>
#include <sstream>
#include <string>

#include <cereal/archives/binary.hpp>

#include "core/entities/math_parameter.hpp"
#include "core/serialization/entity_records.hpp"
#include "core/serialization/handle_records.hpp"
#include "core/serialization/input_archive.hpp"
#include "core/serialization/parameter_handlers.hpp"
#include "core/serialization/setting_handlers.hpp"
#include "standins/impl/free_parameter.hpp"

#include "support/failing_allocator.hpp"

using failing_allocator::allocations_left;

namespace {

using kestro::operator-;
using kestro::core::parameter_t;
namespace ser = kestro::core::serialization;

/// How often a change of the handle's value reaches a subscriber of it when
/// `operand` changes.
int heard_when_changed(parameter_t& handle, parameter_t const& operand, double value) {
  int heard = 0;
  auto const connection = handle.bind(101, [&] { ++heard; });
  operand.impl->set_value(value, false, false);
  return heard;
}

TEST(handle_load_out_of_memory, keeps_what_the_handle_held_whichever_allocation_fails) {
  ser::register_setting_handlers();
  ser::register_parameter_handlers();
  kestro::standins::register_standin_handlers();
  parameter_t const p = kestro::standins::free_parameter("p", 3, 0, 10);
  parameter_t const negated = -p;
  std::ostringstream saved;
  {
    cereal::BinaryOutputArchive ar(saved);
    ser::save_handle(ar, negated);
  }
  std::string const bytes = saved.str();

  parameter_t const q = kestro::standins::free_parameter("q", 1, 0, 10);
  struct target_case {
    char const* name;
    bool live;
  };
  for (target_case const& c : {target_case{"an empty handle", false}, target_case{"a wired expression", true}}) {
    SCOPED_TRACE(c.name);
    bool loaded = false;
    for (long fail_at = 0; !loaded; ++fail_at) {
      ASSERT_LT(fail_at, 10000);
      parameter_t target = c.live ? -q : parameter_t();
      auto const* const before = target.impl.get();
      allocations_left = fail_at;
      try {
        ser::binary_input_archive in(bytes.data(), bytes.size());
        ser::load_handle(in, target);
        loaded = true;
      } catch (std::bad_alloc const&) {
      }
      allocations_left = -1;
      if (loaded) {
        auto& node = dynamic_cast<kestro::core::entities::unary_minus_parameter_h<parameter_t>&>(*target.impl);
        EXPECT_EQ(heard_when_changed(target, node.operand, 4), 1);
        break;
      }
      ASSERT_EQ(target.impl.get(), before) << "allocation " << fail_at;
      if (c.live) {
        EXPECT_EQ(heard_when_changed(target, q, 2.0 + fail_at % 5), 1) << "allocation " << fail_at;
      }
    }
  }
}

} // namespace
