// Body implementation classes behind geometry_t: their settings, entity walks,
// clones, refusal of storage and of empty parameters, and how parameter and
// setting changes reach the body, its next mesh and the nodes above it.
#include <functional>
#include <memory>
#include <typeinfo>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <cereal/archives/binary.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bodies/body_fixtures.hpp"
#include "core/entities/math_parameter.hpp"
#include "core/errors.hpp"
#include "core/serialization/input_archive.hpp"
#include "scattering/bodies/mesh_generators.hpp"
#include "scattering/csg/x3d.hpp"
#include "scattering/shape.hpp"

namespace kestro::bodies_test {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::StrEq;
using testing::ThrowsMessage;

// Labels come back in the order `settings(0)` lists them. That order matters beyond this check,
// since other tests pick settings by index, such as 3 for a cylinder's "Color".
std::vector<std::string> labels(geometry_t const& body) {
  std::vector<std::string> found;
  for (core::setting_t const& s : body.settings(0)) found.push_back(s.impl->label());
  return found;
}

// Identity belongs to the implementation, so copies of one handle give the same number while a
// clone gives a new one. The walk tests rely on this to recognise parameters they passed in as
// copies.
unsigned long id(parameter_t const& p) { return p.get_hash_int(); }
unsigned long id(geometry_t const& g) { return g.get_hash_int(); }

/// Counts the events `id` of one body.
class event_counter {
public:
  // The slot captures `this`, so a counter has to stay at the address where it was built. `count`
  // is declared before `connection`, so it is already zero when the subscription starts and
  // outlives it on destruction.
  event_counter(geometry_t& body, int event) : connection(body.bind(event, [this] { ++count; })) {}
  int count = 0;

private:
  boost::signals2::scoped_connection connection;
};

struct named_body {
  char const* name;
  // A factory instead of a finished body gives each test its own parameters and settings, so a
  // rename or change in one test cannot show up in another.
  std::function<geometry_t()> make;
};

// The clone and storage tests loop over this table, so a body class without a row here goes
// untested by them. The name is used both in failure messages and as the body's name in the clone
// test.
std::vector<named_body> const every_body_class{
    {"explicit mesh", [] { return box(1, 1, 1); }},
    {"sphere", [] { return sphere(1); }},
    {"cylinder", [] { return cylinder(1, 1); }},
    {"cone", [] { return cone(1, 1); }},
    {"union", [] { return node<geo::geometry_sum_h>(box(1, 1, 1), sphere(1)); }},
    {"difference", [] { return node<geo::geometry_diff_h>(box(1, 1, 1), sphere(1)); }},
    {"intersection", [] { return node<geo::geometry_intersect_h>(box(1, 1, 1), sphere(1)); }},
    {"complement", [] { return complement(box(1, 1, 1)); }},
};

TEST(BodySettings, EachClassOffersItsSettingsInOrder) {
  struct row {
    geometry_t body;
    std::vector<std::string> expected;
  };
  // Cylinder and cone share this list: they have slices around the axis but no "Number of stacks",
  // which puts their "Color" at index 3 instead of the sphere's 4.
  std::vector<std::string> const round{"Name", "Notes", "Number of slices", "Color"};
  std::vector<row> const rows{
      {box(1, 1, 1), {"Name", "Notes", "Color"}},
      {sphere(1), {"Name", "Notes", "Number of slices", "Number of stacks", "Color"}},
      {cylinder(1, 1), round},
      {cone(1, 1), round},
      {node<geo::geometry_sum_h>(box(1, 1, 1), sphere(1)), {"Name", "Notes"}},
      {complement(sphere(1)), {"Name", "Notes"}},
  };
  for (row const& r : rows) EXPECT_EQ(labels(r.body), r.expected) << r.body.name();

  // Slices and stacks get different values, 12 and 7, so that swapping the two constructor
  // arguments would fail the checks below.
  auto const s = sphere(1, point(0, 0, 0), 12, 7, "FFFFFF").settings(0);
  EXPECT_EQ(s[2].get<int>(), 12);
  EXPECT_EQ(s[3].get<int>(), 7);
  EXPECT_EQ(s[4].get<std::string>(), "FFFFFF");
  // Both ends are inclusive: the next test accepts 5 and 2147483647 and refuses 4.
  EXPECT_EQ(s[2].impl->get_boundaries(), std::pair(core::setting_value_t(5), core::setting_value_t(2147483647)));

  geometry_t const u = node<geo::geometry_sum_h>(box(1, 1, 1), sphere(1));
  EXPECT_EQ(u.name(), "");
  EXPECT_EQ(u.notes(), "");
}

TEST(BodySettings, CountsOutsideTheBoundsAreRefused) {
  std::string const slices = "Setting Number of slices: Initial value is out of boundaries";
  std::string const stacks = "Setting Number of stacks: Initial value is out of boundaries";
  struct row {
    char const* name;
    // Construction is what throws here, so it is wrapped in a function that the matcher can call.
    // Building the body in the table itself would throw before any check ran.
    std::function<void()> make;
    std::string message;
  };
  // The row with both counts at 3 expects the slices message, which fixes the order of the checks:
  // slices are validated before stacks.
  std::vector<row> const rows{
      {"sphere slices 4", [] { sphere(1, point(0, 0, 0), 4, 8); }, slices},
      {"sphere stacks 4", [] { sphere(1, point(0, 0, 0), 16, 4); }, stacks},
      {"sphere both 3", [] { sphere(1, point(0, 0, 0), 3, 3); }, slices},
      {"cylinder slices 4", [] { cylinder(1, 1, 4); }, slices},
      {"cone slices -1", [] { cone(1, 1, -1); }, slices},
  };
  for (row const& r : rows) EXPECT_THAT(r.make, ThrowsMessage<kestro_exc>(StrEq(r.message))) << r.name;

  // These calls only build the bodies. The largest count is accepted at construction, and its cost
  // appears when the body is meshed.
  EXPECT_NO_THROW(sphere(1, point(0, 0, 0), 5, 5));
  EXPECT_NO_THROW(cylinder(1, 1, 2147483647));
}

TEST(BodyWalks, PrimitivesOfferTheirParametersInChildOrder) {
  // The tests keep these handles and pass copies to the constructors. Copies share the
  // implementation, so the identities seen in a walk can be compared with the ones held here.
  parameter_t const h = free(1), r = free(2), x = free(0), y = free(0), z = free(0);
  parameter_t const yaw = free(0), pitch = free(0), roll = free(0);
  // Position and then the three angles close the child list of both the cone and the box, so the
  // expected tail is built once.
  std::vector<unsigned long> const tail{id(x), id(y), id(z), id(yaw), id(pitch), id(roll)};

  geometry_t c(std::make_unique<geo::cone_h<geometry_t>>(parameter_t(h), parameter_t(r), kestro::vertex(x, y, z),
                                                         parameter_t(yaw), parameter_t(pitch), parameter_t(roll), 16,
                                                         std::string("FFFFFF")));
  std::vector<unsigned long> expected{id(c), id(r), id(h)};  // radius before height
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(walk(c, 1), expected);
  // Depth 0 visits the body alone, and depth 1 adds its direct children.
  EXPECT_THAT(walk(c, 0), ElementsAre(id(c)));

  geometry_t s(std::make_unique<geo::sphere_h<geometry_t>>(parameter_t(r), 16, 8, kestro::vertex(x, y, z),
                                                           std::string("FFFFFF")));
  // A sphere has no angles, so its list ends with the position.
  EXPECT_THAT(walk(s, 1), ElementsAre(id(s), id(r), id(x), id(y), id(z)));

  geometry_t b = kestro::gbox(free(1), free(1), free(1), "FFFFFF", "Box", "", kestro::vertex(x, y, z),
                              parameter_t(yaw), parameter_t(pitch), parameter_t(roll));
  // The box's direct children are the coordinates of its corners, not its three sizes. The sizes
  // are operands inside those coordinate expressions and lie deeper than depth 1.
  std::vector<unsigned long> corners{id(b)};
  for (vertex_t const& v : dynamic_cast<geo::geometry_h<geometry_t>&>(*b.impl).vertices)
    for (parameter_t const* p : {&v.x, &v.y, &v.z}) corners.push_back(id(*p));
  corners.insert(corners.end(), tail.begin(), tail.end());
  EXPECT_EQ(walk(b, 1), corners);
}

TEST(BodyWalks, NodesOfferTheirOperandsAndTheirTreesByDepth) {
  geometry_t a = sphere(1), b = box(1, 1, 1);
  geometry_t u = node<geo::geometry_sum_h>(a, b);

  EXPECT_THAT(walk(u, 1), ElementsAre(id(u), id(a), id(b)));
  // A node visits itself and then each operand with one level less. For depth 2 the operands are
  // walked to depth 1, while -1 means no limit and is passed down unchanged.
  for (int depth : {2, -1}) {
    std::vector<unsigned long> expected{id(u)};
    for (geometry_t* operand : {&a, &b}) {
      auto const below = walk(*operand, depth < 0 ? -1 : depth - 1);
      expected.insert(expected.end(), below.begin(), below.end());
    }
    EXPECT_EQ(walk(u, depth), expected) << "depth " << depth;
  }

  geometry_t twice = node<geo::geometry_diff_h>(a, a);
  // An operand used twice is visited twice, since the walk does not drop duplicates.
  EXPECT_THAT(walk(twice, 1), ElementsAre(id(twice), id(a), id(a)));
  geometry_t inverse = complement(a);
  EXPECT_THAT(walk(inverse, 1), ElementsAre(id(inverse), id(a)));
}

TEST(BodyClone, IsASecondBodyOverTheSameParametersAndSettings) {
  parameter_t const radius = free(1);
  geometry_t source(std::make_unique<geo::cylinder_h<geometry_t>>(parameter_t(radius), free(2), point(0, 0, 0),
                                                                  free(0), free(0), free(0), 16,
                                                                  std::string("FFFFFF")));
  std::unique_ptr<geometry_t> copy(source.clone());
  ASSERT_NE(id(*copy), id(source));
  // Entry 0 of a walk is the body itself, so entry 1 is its first child, the radius.
  EXPECT_EQ(walk(*copy, 1).at(1), id(radius));

  // The counter sits on the clone while the change goes through the shared radius, so a count of 1
  // shows that the clone has a subscription of its own.
  event_counter copy_changes(*copy, core::value_changed_event);
  set(radius, 3);
  EXPECT_EQ(copy_changes.count, 1);
  // This corner's x coordinate equals the radius, so reading 3 from both bodies shows that both
  // meshes are built from the current value.
  EXPECT_DOUBLE_EQ(mesh(source).polygons[1].vertices[1].pos.x, 3.0);
  EXPECT_DOUBLE_EQ(mesh(*copy).polygons[1].vertices[1].pos.x, 3.0);

  // Index 3 is the cylinder's "Color". The value is written through the clone and read through the
  // source, which works because they share the setting itself.
  copy->settings(0).at(3).set_string("00FF00", false);
  EXPECT_EQ(source.settings(0).at(3).get<std::string>(), "00FF00");

  // Cloning a handle without an implementation gives another empty handle; it neither throws nor
  // returns a null pointer.
  geometry_t empty;
  std::unique_ptr<geometry_t> empty_copy(empty.clone());
  EXPECT_EQ(empty_copy->impl, nullptr);
}

// A box and its clone share the vertex expressions built from the sizes, so a
// replacement through either moves both meshes; the sizes checked at meshing
// must move with them, or one of the two would mesh a negative size inside
// out and refuse a valid one.
TEST(BodyClone, ABoxAndItsCloneCheckTheSizesTheyMeshAfterAReplacementThroughEither) {
  for (bool through_clone : {true, false}) {
    SCOPED_TRACE(through_clone ? "through the clone" : "through the source");
    parameter_t const wx = free(2), fresh = free(4);
    geometry_t source = kestro::gbox(wx, free(2), free(2), "FFFFFF", "Source", "", point(0, 0, 0), free(0), free(0),
                                     free(0));
    std::unique_ptr<geometry_t> copy(source.clone());
    (through_clone ? *copy : source).reset(wx, fresh);
    // The replacement turns the width from 2 into 4, so both bodies must enclose 4 * 2 * 2 = 16,
    // whichever of them was asked to do it.
    EXPECT_DOUBLE_EQ(volume(mesh(source)), 16.0);
    EXPECT_DOUBLE_EQ(volume(mesh(*copy)), 16.0);
    set(fresh, -4);
    // Setting a negative size is accepted by the parameter, and the refusal comes from meshing.
    // Both bodies must therefore check the replacement `fresh`, not the old `wx`.
    for (geometry_t const* body : {&source, copy.get()}) EXPECT_THROW(mesh(*body), kestro_exc);
    set(fresh, 4);
    set(wx, -1);  // no longer read by either
    // A body still checking `wx` would see -1 here and throw, so an unchanged volume of 16 proves
    // that the old parameter is out of use.
    for (geometry_t const* body : {&source, copy.get()}) EXPECT_DOUBLE_EQ(volume(mesh(*body)), 16.0);
  }
}

TEST(BodyClone, EveryClassClonesItsOwnClassOverTheSameChildrenAndSettings) {
  for (named_body const& b : every_body_class) {
    geometry_t body = b.make();
    body.set_name(b.name);
    std::unique_ptr<geometry_t> copy(body.clone());
    ASSERT_NE(copy->impl, nullptr) << b.name;
    EXPECT_NE(id(*copy), id(body)) << b.name;
    EXPECT_EQ(typeid(*copy->impl), typeid(*body.impl)) << b.name;
    std::vector<unsigned long> children = walk(body, 1), copied = walk(*copy, 1);
    // The first entry is the body's own identity, which must differ between the two. It is removed
    // so that the rest can be compared as the shared children.
    children.erase(children.begin());
    copied.erase(copied.begin());
    EXPECT_EQ(copied, children) << b.name;
    std::vector<core::setting_t> const own = body.settings(0), theirs = copy->settings(0);
    // The sizes are asserted first because the loop below indexes both lists with one counter.
    ASSERT_EQ(theirs.size(), own.size()) << b.name;
    // Comparing implementation pointers instead of values tells shared settings from equal copies.
    for (std::size_t i = 0; i < own.size(); ++i) EXPECT_EQ(theirs[i].impl, own[i].impl) << b.name << " setting " << i;
    EXPECT_EQ(copy->name(), b.name);
    // The X3D text stands in for a comparison of the two whole meshes.
    EXPECT_EQ(scattering::csg::csg_to_x3d(mesh(*copy)), scattering::csg::csg_to_x3d(mesh(body))) << b.name;
  }
}

/// A shape implementation with nothing of its own beyond the constrained base.
class plain_shape final : public scattering::shape::abc_shape_i {
public:
  // The copy constructor does all the work, so what a clone shares with its source is decided by
  // how the base class copies its members.
  plain_shape* do_clone() const override { return new plain_shape(*this); }
};

TEST(ShapeClone, IsASecondShapeSharingNameAndNotes) {
  scattering::shape_t shape(std::make_unique<plain_shape>());
  shape.set_name("lattice");
  std::unique_ptr<scattering::shape_t> copy(shape.clone());
  ASSERT_NE(copy->impl, nullptr);
  EXPECT_NE(copy->impl, shape.impl);
  EXPECT_EQ(typeid(*copy->impl), typeid(plain_shape));
  EXPECT_EQ(copy->name(), "lattice");
  // The notes are set after cloning, so finding them on the source shows a shared setting and not
  // a value copied at clone time.
  copy->set_notes("shared");
  EXPECT_EQ(shape.notes(), "shared");

  scattering::shape_t empty;
  std::unique_ptr<scattering::shape_t> empty_copy(empty.clone());
  EXPECT_EQ(empty_copy->impl, nullptr);
}

TEST(BodyStorage, SaveAndLoadAreNotImplemented) {
  for (named_body const& b : every_body_class) {
    geometry_t body = b.make();
    std::ostringstream bytes;
    cereal::BinaryOutputArchive out(bytes);
    // The input archive holds no bytes, so `load` has to refuse without needing any data.
    core::serialization::binary_input_archive in(nullptr, 0);
    EXPECT_THAT([&] { body.impl->save(out, 0); }, ThrowsMessage<kestro_exc>(StrEq("not implemented"))) << b.name;
    EXPECT_THAT([&] { body.impl->load(in, 0); }, ThrowsMessage<kestro_exc>(StrEq("not implemented"))) << b.name;
    // Refusing must also leave the output untouched, with no partial record written before the
    // exception.
    EXPECT_TRUE(bytes.str().empty()) << b.name;
  }
}

TEST(BodyFaults, AnEmptyParameterHandleIsRefusedWhenMeshed) {
  // Each row puts one empty handle in a different place: a size, an angle, a position coordinate
  // and a mesh corner. Construction accepts all of them, and the error appears when the value is
  // read for meshing.
  std::vector<named_body> const rows{
      {"sphere radius",
       [] {
         return geometry_t(std::make_unique<geo::sphere_h<geometry_t>>(parameter_t(), 16, 8, point(0, 0, 0),
                                                                       std::string("FFFFFF")));
       }},
      {"cylinder yaw",
       [] {
         return geometry_t(std::make_unique<geo::cylinder_h<geometry_t>>(
             free(1), free(1), point(0, 0, 0), parameter_t(), free(0), free(0), 16, std::string("FFFFFF")));
       }},
      {"cone position z",
       [] {
         return geometry_t(std::make_unique<geo::cone_h<geometry_t>>(free(1), free(1),
                                                                     kestro::vertex(free(0), free(0), parameter_t()),
                                                                     free(0), free(0), free(0), 16,
                                                                     std::string("FFFFFF")));
       }},
      {"mesh corner",
       [] {
         std::vector<vertex_t> corners{point(0, 0, 0), point(1, 0, 0), kestro::vertex(free(0), parameter_t(), free(0))};
         return geometry_t(std::make_unique<geo::geometry_h<geometry_t>>(
             std::move(corners), geo::geometry_h<geometry_t>::faces_type{{0, 1, 2}}, std::string("FFFFFF"),
             point(0, 0, 0), free(0), free(0), free(0)));
       }},
  };
  for (named_body const& r : rows) {
    geometry_t body = r.make();
    EXPECT_THAT([&] { mesh(body); }, ThrowsMessage<kestro_exc>(StrEq("Implementation is empty"))) << r.name;
    // The same body is placed below a union to check that building the node succeeds and that the
    // error passes up through it with its message unchanged.
    geometry_t above = node<geo::geometry_sum_h>(sphere(1), body);
    EXPECT_THAT([&] { mesh(above); }, ThrowsMessage<kestro_exc>(StrEq("Implementation is empty"))) << r.name;
  }
}

TEST(BodyFaults, AnAbsurdSliceCountFailsAtOnceWhenMeshed) {
  // The count is the upper bound of the setting, so construction succeeds and the failure is left
  // to meshing.
  geometry_t const body = cylinder(1, 1, 2147483647);
  // The expected error is the allocation failure itself, passed out through the union without
  // being turned into a `kestro_exc`.
  EXPECT_THROW(mesh(node<geo::geometry_sum_h>(box(1, 1, 1), body)), std::bad_alloc);
}

TEST(BodyMeshes, CylinderAndConeMeshTheirOwnSizesAndPose) {
  // Distinct sizes and a pose, so that a size or an angle read into the
  // wrong place shows in the text.
  auto posed = [](double yaw, double pitch, double roll) {
    geo::pose_t pose;
    pose.position = vector_t(1, -2, 3);
    pose.yaw = yaw;
    pose.pitch = pitch;
    pose.roll = roll;
    return pose;
  };
  // The cylinder takes radius before height and the cone height before radius. Both solids have
  // radius 0.5 and height 3, so reading either pair in the other's order changes the mesh.
  geometry_t const tube(std::make_unique<geo::cylinder_h<geometry_t>>(free(0.5), free(3), point(1, -2, 3), free(30),
                                                                      free(-20), free(70), 7, std::string("00FF00")));
  geometry_t const tip(std::make_unique<geo::cone_h<geometry_t>>(free(3), free(0.5), point(1, -2, 3), free(30),
                                                                 free(-20), free(70), 7, std::string("00FF00")));
  // The expected mesh comes straight from the generator, so this checks how the body hands over
  // its values, not the shape the generator makes.
  EXPECT_EQ(scattering::csg::csg_to_x3d(mesh(tube)),
            scattering::csg::csg_to_x3d(geo::cylinder_mesh(0.5, 3, posed(30, -20, 70), 7, "00FF00")));
  EXPECT_EQ(scattering::csg::csg_to_x3d(mesh(tip)),
            scattering::csg::csg_to_x3d(geo::cone_mesh(3, 0.5, posed(30, -20, 70), 7, "00FF00")));
}

TEST(LiveBodies, AParameterChangeReachesTheBodyEveryNodeAboveAndTheNextMesh) {
  parameter_t const radius = free(1);
  geometry_t ball(std::make_unique<geo::sphere_h<geometry_t>>(parameter_t(radius), 16, 8, point(0, 0, 0),
                                                              std::string("FFFFFF")));
  geometry_t u = node<geo::geometry_sum_h>(ball, box(1, 1, 1, point(5, 0, 0)));
  // The ball sits two levels below `top`, so its change has to be relayed by the union before the
  // intersection can report it.
  geometry_t top = node<geo::geometry_intersect_h>(box(20, 20, 20), u);
  unsigned long const identity = id(ball);

  event_counter ball_values(ball, core::value_changed_event), union_values(u, core::value_changed_event),
      top_values(top, core::value_changed_event), top_states(top, core::state_changed_event);
  // The first vertex is the pole at (0, radius, 0), which makes the radius readable from one
  // point: it moves from y = 1 to y = 2.
  EXPECT_TRUE(near(mesh(ball).polygons[0].vertices[0].pos, vector_t(0, 1, 0)));
  set(radius, 2);
  // Exactly one event is expected at each level, so a doubled subscription fails just as a missing
  // one does.
  EXPECT_EQ(ball_values.count, 1);
  EXPECT_EQ(union_values.count, 1);
  EXPECT_EQ(top_values.count, 1);
  EXPECT_EQ(top_states.count, 0);
  EXPECT_EQ(id(ball), identity);
  EXPECT_TRUE(near(mesh(ball).polygons[0].vertices[0].pos, vector_t(0, 2, 0)));
  // The unit box at x = 5 lies clear of a ball of radius 2, so the volumes simply add. The ball's
  // share is taken from its mesh because a faceted ball encloses less than a true one.
  EXPECT_NEAR(volume(mesh(u)), volume(geo::sphere_mesh(2, vector_t(), 16, 8, "FFFFFF")) + 1.0, 1e-9);
}

TEST(LiveBodies, ASettingChangeIsAStateChangeAndTheNextMeshReadsIt) {
  geometry_t ball = sphere(1);
  geometry_t u = node<geo::geometry_sum_h>(ball, box(1, 1, 1, point(5, 0, 0)));
  event_counter ball_states(ball, core::state_changed_event), ball_values(ball, core::value_changed_event),
      union_states(u, core::state_changed_event);

  ball.settings(0).at(2).impl->set(core::setting_value_t(32), false);  // "Number of slices"
  EXPECT_EQ(ball_states.count, 1);
  EXPECT_EQ(ball_values.count, 0);
  EXPECT_EQ(union_states.count, 1);
  // With 32 slices and the default 8 stacks this is 448: one triangle per slice in each of the two
  // end stacks (64) and two per slice in the six between (384).
  EXPECT_EQ(mesh(ball).polygons.size(), 2u * 32u * 7u);

  ball.settings(0).at(4).set_string("0000FF", false);  // "Color"
  EXPECT_EQ(union_states.count, 2);
  EXPECT_FLOAT_EQ(mesh(ball).polygons[0].color.b, 1.0f);
  EXPECT_FLOAT_EQ(mesh(ball).polygons[0].color.r, 0.0f);

  // The setting accepts the text as it is. The colour is parsed during meshing, so the exception
  // surfaces there, even through the union.
  ball.settings(0).at(4).set_string("not hex", false);
  EXPECT_THROW(mesh(u), std::invalid_argument);
}

TEST(LiveBodies, ABoxSizeChangeReachesTheBoxThroughItsHalfSizes) {
  parameter_t const wx = free(2);
  geometry_t b = kestro::gbox(wx, free(2), free(2), "FFFFFF", "Box", "", point(0, 0, 0), free(0), free(0), free(0));
  geometry_t inverse = complement(b);
  event_counter box_values(b, core::value_changed_event), inverse_values(inverse, core::value_changed_event);
  set(wx, 4);
  // The width feeds several corner coordinates, so the box may report one change more than once.
  // The complement must relay exactly as many.
  EXPECT_GE(box_values.count, 1);
  EXPECT_EQ(inverse_values.count, box_values.count);
  // The box encloses 4 * 2 * 2 = 16, and the complement's faces point inward, which turns the
  // signed volume negative.
  EXPECT_DOUBLE_EQ(volume(mesh(inverse)), -16.0);
}

// The old parameter named by a handle of the graph itself (the operand of a
// size expression): the walk re-points that handle first, and the bodies must
// still move their subscriptions from the old parameter to the new one.
TEST(LiveBodies, AReplacementNamedByAHandleOfTheGraphMovesTheSubscriptions) {
  parameter_t const wx = free(2);
  parameter_t const q = free(3);
  // The width is an expression, so `wx` is an operand inside the graph and not a direct argument
  // of the box. It starts at 2 / 0.5 = 4.
  geometry_t b = kestro::gbox(wx / 0.5, free(2), free(2), "FFFFFF", "Box", "", point(0, 0, 0), free(0), free(0),
                              free(0));
  geometry_t top = complement(b);
  parameter_t* held = nullptr;
  top.iterate_parameters(
      [&](parameter_t& p) {
        // The match is by identity, because the graph holds its own handle to the implementation
        // of `wx`. The first match is kept and later ones are skipped.
        if (!held && p.get_hash_int() == wx.get_hash_int()) held = &p;
      },
      true);
  ASSERT_NE(held, nullptr);
  top.reset(*held, q);
  // The counters are attached after the replacement, so events fired by the replacement itself are
  // not counted.
  event_counter box_values(b, core::value_changed_event), top_values(top, core::value_changed_event);
  set(q, 4);
  EXPECT_GE(box_values.count, 1);
  EXPECT_EQ(top_values.count, box_values.count);
  box_values.count = top_values.count = 0;
  set(wx, 5);
  // Counts cannot be negative, so a zero sum means that neither body still listens to `wx`.
  EXPECT_EQ(box_values.count + top_values.count, 0);
  // With `q` at 4 the width is 4 / 0.5 = 8; setting `wx` to 5 must not have affected it.
  EXPECT_DOUBLE_EQ(volume(mesh(b)), 8.0 * 2 * 2);
}

} // namespace
} // namespace kestro::bodies_test
