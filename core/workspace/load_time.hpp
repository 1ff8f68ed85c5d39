// The load-time initialisation of the core library. Every module carries its
// own copy and runs it while the dynamic loader loads the module, before the
// module's entry is called:
//
//   1. this file's pair of error objects (array_mismatch_exc, max_min_exc),
//   2. the constants object,
//   3. class version 0 of the four database classes,
//   4. class version 0 and registration of the seven persistable handler
//      classes (the registered name once, then a second, unchanging call),
//   5. multilayer_index_exc,
//   6. the 22 rows of the session entity table,
//   7. cereal's static registries (polymorphic casters, class versions, Handlers),
//   8. Boost.Math's one-time set-up of its long double incomplete-gamma and
//      log-gamma functions.
//
// Each object is registered for destruction as it is made, so they are
// destroyed at exit in reverse order. Afterwards the registry, the version
// table and the session table only change where a caller registers further
// classes itself.
#pragma once

namespace kestro::core::workspace {

/// True once the initialisation of this module has run. Module start-up calls
/// it, which also makes the linker keep the initialisation in every module.
bool load_time_initialised() noexcept;

} // namespace kestro::core::workspace
