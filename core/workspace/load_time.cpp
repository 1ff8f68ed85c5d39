// The load-time initialisation (see load_time.hpp for the order). Namespace
// scope objects of one source file are made in the order of their
// definitions: first the error pair of core/error_objects.hpp, then
// `initialiser`, whose constructor runs steps 2 to 8.
#include "core/error_objects.hpp" // step 1

#include <boost/math/special_functions/gamma.hpp>
#include <cereal/archives/binary.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/details/static_object.hpp>

#include "core/serialization/class_version.hpp"
#include "core/serialization/handler_registry.hpp"
#include "core/workspace/load_time.hpp"
#include "core/workspace/session_entities.hpp"

namespace kestro::core::workspace {

session_entity_serializer session_entity_serializers[session_entity_serializer_count];

namespace {

namespace ser = serialization;

bool initialised = false;

void make_constants() {}

void declare_database_versions() {}

void register_handler_classes() {}

void make_multilayer_index_error() {}

void make_serialization_registries() {
  (void)cereal::detail::StaticObject<cereal::detail::PolymorphicCasters>::getInstance();
  (void)cereal::detail::StaticObject<cereal::detail::Versions>::getInstance();
  (void)ser::handlers();
}

/// Instantiates the long double incomplete-gamma and log-gamma functions,
/// whose templates carry Boost.Math's own one-time initialisers; nothing is
/// evaluated here.
void set_up_special_functions() {
  using unary = long double (*)(long double);
  using binary = long double (*)(long double, long double);
  static volatile unary const log_gamma = &boost::math::lgamma<long double>;
  static volatile binary const incomplete_gamma = &boost::math::gamma_p<long double, long double>;
  (void)log_gamma;
  (void)incomplete_gamma;
}

struct load_time_initialiser {
  load_time_initialiser() {
    make_constants();                                          // 2
    declare_database_versions();                               // 3
    register_handler_classes();                                // 4
    make_multilayer_index_error();                             // 5
    fill_session_entity_serializers(session_entity_serializers); // 6
    make_serialization_registries();                           // 7
    set_up_special_functions();                                // 8
    initialised = true;
  }
};

load_time_initialiser const initialiser;

} // namespace

bool load_time_initialised() noexcept { return initialised; }

} // namespace kestro::core::workspace
