// The load-time initialisation (see load_time.hpp for the order). Namespace
// scope objects of one source file are made in the order of their
// definitions, and each is registered for destruction as soon as it is made:
// the error pair of core/error_objects.hpp (step 1), `constants` (2),
// `registrations` (3, 4), the multilayer's index error of
// scattering/layers/multilayer_errors.hpp, which is included for that reason
// at its place below and nowhere above it (5), then `late_steps` (6 to 8).
#include "core/error_objects.hpp" // step 1

#include <boost/math/special_functions/gamma.hpp>
#include <cereal/archives/binary.hpp>
#include <cereal/details/static_object.hpp>
#include <cereal/types/polymorphic.hpp>

#include "core/constants.hpp"
#include "core/serialization/class_version.hpp"
#include "core/serialization/handler_registry.hpp"
#include "core/workspace/load_time.hpp"
#include "core/workspace/session_entities.hpp"
#include "scattering/materials/database.hpp"
#include "scattering/materials/element_info.hpp"
#include "scattering/materials/records.hpp"
#include "scattering/materials/scattering_factors.hpp"

namespace kestro::core::workspace {

/// Filled at step 6; until then every row is empty (constant initialisation).
session_entity_serializer session_entity_serializers[session_entity_serializer_count];

namespace {

namespace ser = serialization;

bool initialised = false;

/// Step 2.
constants_t const constants;

/// Steps 3 and 4: class versions of the database classes, then the handler
/// classes, each declared and registered by its own registration function.
struct persistence_registrations {
  persistence_registrations() {
    // element_db_t, materials_db_t, element_t, unitcell_record_t, then the seven
    // handler classes, each: class version 0, its name from registerHandler
    // once, registerHandler again.
    scattering::mdb::register_material_classes();
  }
};
persistence_registrations const registrations;

} // namespace
} // namespace kestro::core::workspace

#include "scattering/layers/multilayer_errors.hpp" // step 5

namespace kestro::core::workspace {
namespace {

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

/// Steps 6 to 8.
struct late_steps {
  late_steps() {
    fill_session_entity_serializers(session_entity_serializers); // 6
    make_serialization_registries();                             // 7
    set_up_special_functions();                                  // 8
    initialised = true;
  }
};
late_steps const late;

} // namespace

bool load_time_initialised() noexcept { return initialised; }

} // namespace kestro::core::workspace
