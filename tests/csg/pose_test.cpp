// Pose arithmetic and colour text parsing.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/entities/math_parameter.hpp"
#include "core/entities/parameter.hpp"
#include "scattering/csg/color.hpp"
#include "scattering/csg/pose.hpp"
#include "scattering/vertex.hpp"

namespace {

using kestro::scattering::ColorRGB;
using kestro::scattering::csg::vector_t;
using namespace kestro::scattering::geometry;

// The tolerance is absolute, a few rounding steps of a double near 1, so this helper suits
// components of about that size or less. It absorbs the tiny residue left where a right angle in
// radians is not exact. `name` goes into each failure so that the table row can be found.
void expect_near(vector_t const& got, vector_t const& want, char const* name) {
  EXPECT_NEAR(got.x, want.x, 1e-15) << name;
  EXPECT_NEAR(got.y, want.y, 1e-15) << name;
  EXPECT_NEAR(got.z, want.z, 1e-15) << name;
}

TEST(RotateEulerZyx, AxisCases) {
  struct Case {
    char const* name;
    vector_t v;
    double yaw, pitch, roll;
    vector_t want;
  };
  // The rows with two angles pin down the order roll, pitch, yaw. In "roll acts before pitch",
  // roll takes y to z and pitch then takes z to x, giving (1, 0, 0); with pitch first, y would
  // stay put and roll would leave it at z.
  Case const cases[] = {
      {"yaw turns x into y", {1, 0, 0}, 90, 0, 0, {0, 1, 0}},
      {"pitch turns x into -z", {1, 0, 0}, 0, 90, 0, {0, 0, -1}},
      {"roll turns y into z", {0, 1, 0}, 0, 0, 90, {0, 0, 1}},
      {"pitch acts before yaw", {1, 0, 0}, 90, 90, 0, {0, 0, -1}},
      {"roll acts before yaw", {0, 1, 0}, 90, 0, 90, {0, 0, 1}},
      {"roll acts before pitch", {0, 1, 0}, 0, 90, 90, {1, 0, 0}},
      {"negative yaw", {0, 1, 0}, -90, 0, 0, {1, 0, 0}},
      {"full turn", {0.3, -0.2, 0.7}, 360, 0, 0, {0.3, -0.2, 0.7}},
  };
  for (auto const& c : cases) expect_near(rotate_euler_zyx(c.v, c.yaw, c.pitch, c.roll), c.want, c.name);
}

// The comparison is exact and the components lie 600 decades apart, so even a residue of 1e-17
// times x leaking into y or z would swamp them.
TEST(RotateEulerZyx, ZeroAnglesReturnTheVectorUnchanged) {
  vector_t const v(1e300, -3.5, 1e-300);
  vector_t const r = rotate_euler_zyx(v, 0, 0, 0);
  EXPECT_EQ(r.x, v.x);
  EXPECT_EQ(r.y, v.y);
  EXPECT_EQ(r.z, v.z);
}

TEST(RotateEulerZyx, KeepsLengthsAndPassesNonNumbersThrough) {
  vector_t const v(0.3, -1.2, 2.5);
  vector_t const r = rotate_euler_zyx(v, 33, -71, 140);
  EXPECT_NEAR(dot(r, r), dot(v, v), 1e-12);
  // A yaw that is not a number has to show up in the result; it is neither replaced by a default
  // nor reported by an exception.
  EXPECT_TRUE(std::isnan(rotate_euler_zyx(v, NAN, 0, 0).x));
}

TEST(TransformPosition, RotatesThenTranslates) {
  // Yaw takes (1, 0, 0) to (0, 1, 0), and adding the position gives (1, 3, 3). Translating first
  // would turn (2, 2, 3) into (-2, 2, 3).
  pose_t const pose{vector_t(1, 2, 3), 90, 0, 0};
  expect_near(transform_position(vector_t(1, 0, 0), pose), vector_t(1, 3, 3), "x axis");
  for (double angle : {0.0, 37.0, -200.0}) {
    pose_t const p{vector_t(-4, 5, 0.5), angle, angle / 2, -angle};
    expect_near(transform_position(vector_t(), p), p.position, "origin goes to the position");
  }
}

// Handles shaped like the core's: the value comes from the implementation's
// call operator.
struct fake_impl {
  double value;
  double operator()() const { return value; }
};
struct fake_parameter {
  // Copies of a handle share one implementation, and a default-constructed handle holds a null
  // pointer. The test below uses both: the first to change a value in place, the second to provoke
  // the error.
  std::shared_ptr<fake_impl> impl;
};
struct fake_vertex {
  fake_parameter x, y, z;
};
fake_parameter param(double v) { return {std::make_shared<fake_impl>(fake_impl{v})}; }

TEST(EvaluatePose, ReadsCurrentValues) {
  fake_vertex const position{param(1), param(-2), param(3.5)};
  fake_parameter const yaw = param(10), pitch = param(20), roll = param(-30);
  pose_t pose = evaluate_pose(position, yaw, pitch, roll);
  EXPECT_EQ(pose.position.x, 1);
  EXPECT_EQ(pose.position.y, -2);
  EXPECT_EQ(pose.position.z, 3.5);
  EXPECT_EQ(pose.yaw, 10);
  EXPECT_EQ(pose.pitch, 20);
  EXPECT_EQ(pose.roll, -30);
  // The handle is const but what it points to is not, so the write compiles. The pose made earlier
  // holds plain numbers and keeps 10.
  yaw.impl->value = 45;  // a later change is seen by the next evaluation only
  EXPECT_EQ(pose.yaw, 10);
  EXPECT_EQ(evaluate_pose(position, yaw, pitch, roll).yaw, 45);
  // Only y lacks an implementation, so the exception has to come from reading a single component
  // of the position.
  fake_vertex const hollow{param(1), fake_parameter{}, param(3)};
  try {
    evaluate_pose(hollow, yaw, pitch, roll);
    ADD_FAILURE() << "no throw";
  } catch (kestro::kestro_exc const& e) {
    EXPECT_STREQ(e.what(), "Implementation is empty");
  }
}

TEST(EvaluatePose, WorksOnBodyVerticesAndParameters) {
  using kestro::core::parameter_t;
  using kestro::operator-;
  auto constant = [](double v) {
    return parameter_t(std::make_unique<kestro::core::entities::value_h<parameter_t>>(v));
  };
  kestro::scattering::vertex_t const position = kestro::vertex(constant(0.5), constant(-1), constant(2));
  // The roll is a negation built over a constant, not a stored number, so reading -30 takes a real
  // evaluation of the expression.
  pose_t const pose = evaluate_pose(position, constant(90), constant(0), -constant(30));
  EXPECT_EQ(pose.position.x, 0.5);
  EXPECT_EQ(pose.position.z, 2);
  EXPECT_EQ(pose.yaw, 90);
  EXPECT_EQ(pose.roll, -30);  // an expression is evaluated
}

TEST(ColorRGB, ParsesHexText) {
  struct Case {
    char const* text;
    float r, g, b;
  };
  // "FFF" reads as 0x000FFF: red 0x00, green 0x0F = 15, blue 0xFF = 255. "-1" becomes an unsigned
  // number with every bit set, so its lowest 24 bits give white.
  Case const cases[] = {
      {"", 1, 0, 0},                                  // empty stands for red
      {"FFFFFF", 1, 1, 1},                            // white
      {"#00FF00", 0, 1, 0},                           // leading "#" dropped
      {"00ff00", 0, 1, 0},                            // lower case
      {"FFF", 0, 15.0f / 255, 1},                     // a plain number, not a short form
      {"123456FF", 0x34 / 255.0f, 0x56 / 255.0f, 1},  // only the lowest 24 bits count
      {"  0x0000FF", 0, 0, 1},                        // blanks and prefix accepted
      {"800000zz", 128 / 255.0f, 0, 0},               // reading stops at a non-digit
      {"-1", 1, 1, 1},                                // the sign wraps as stoul does
  };
  for (auto const& c : cases) {
    ColorRGB const color(c.text);
    EXPECT_FLOAT_EQ(color.r, c.r) << c.text;
    EXPECT_FLOAT_EQ(color.g, c.g) << c.text;
    EXPECT_FLOAT_EQ(color.b, c.b) << c.text;
  }
  // The channel is the double quotient stored as float.
  EXPECT_EQ(ColorRGB("000001").b, static_cast<float>(1 / 255.0));
}

TEST(ColorRGB, UnreadableTextThrowsStoulErrors) {
  // "#" throws although empty text means red, so the test for emptiness has to see the text before
  // the mark is dropped. Just one mark is dropped: the second one in "##FF0000" stops the parse
  // before any digit.
  for (char const* text : {"GG0000", "#", "##FF0000", " "}) {
    try {
      ColorRGB color(text);
      ADD_FAILURE() << "no throw for '" << text << "'";
    } catch (std::invalid_argument const& e) {
      // The standard leaves the wording of what() open; the bare function name is what libstdc++
      // gives.
      EXPECT_STREQ(e.what(), "stoul") << text;
    }
  }
  try {
    // The range error comes from the parse itself, before the number is cut to 24 bits, so surplus
    // digits are ignored only while the value fits an unsigned long.
    ColorRGB color("1FFFFFFFFFFFFFFFF");  // 65 bits
    ADD_FAILURE() << "no throw";
  } catch (std::out_of_range const& e) {
    EXPECT_STREQ(e.what(), "stoul");
  }
}

} // namespace
