// Numbers read and written by the core do not follow the process locale: a
// program that selects a decimal-comma locale (as Python's
// locale.setlocale(LC_ALL, "") does for a German user, or a C++ host through
// std::locale::global) still gets "2.5" read as two and a half and numbers in
// messages written with a point and without digit groups.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <limits>
#include <locale>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bodies/body_fixtures.hpp"
#include "core/entities/parameter.hpp"
#include "core/errors.hpp"
#include "core/entities/setting.hpp"
#include "scattering/materials/formula.hpp"
#include "scattering/materials/interpolation.hpp"
#include "support/error_text.hpp"
#include "support/private_folder.hpp"

// Switching the C library between locales keeps a composite locale name it
// built for itself: not a leak of the code under test.
extern "C" __attribute__((visibility("default"))) char const* __lsan_default_suppressions() {
  return "leak:__argz_add_sep\n";
}

namespace {

namespace mdb = kestro::scattering::mdb;
using kestro::core::parameter_t;

/// A German locale compiled into a private folder with localedef (the
/// machine need not have it installed), selected for LC_ALL and as the C++
/// global locale while the object lives; afterwards the "C" locale again.
class decimal_comma_locale {
public:
  decimal_comma_locale() {
    std::string const command = "localedef -c -i de_DE -f UTF-8 '" + folder.path() + "/de_DE.UTF-8' >/dev/null 2>&1";
    if (std::system(command.c_str()) == -1) return;
    ::setenv("LOCPATH", folder.path().c_str(), 1);
    try {
      std::locale::global(std::locale("de_DE.UTF-8"));
    } catch (std::runtime_error const&) {
      return;
    }
    active = *std::localeconv()->decimal_point == ',';
  }
  ~decimal_comma_locale() {
    std::locale::global(std::locale::classic());
    std::setlocale(LC_ALL, "C");
    ::unsetenv("LOCPATH");
  }
  decimal_comma_locale(decimal_comma_locale const&) = delete;
  decimal_comma_locale& operator=(decimal_comma_locale const&) = delete;

  test_folders::private_folder const folder{"kestro_locale_"};
  bool active = false;
};

/// Entries as "symbol x repeats @ occupation", or the text of the failure.
std::string read(std::string const& formula) {
  try {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    for (auto const& e : mdb::formula_elements(formula)) out << e.symbol << 'x' << e.repeats << '@' << e.occupation << ' ';
    return out.str();
  } catch (std::exception const& e) {
    return std::string("error: ") + e.what();
  }
}

using test_support::error_of;

TEST(DecimalCommaLocale, NumbersAreReadAndWrittenAsInTheCLocale) {
  std::vector<std::string (*)()> const cases = {
      [] { return read("H2.5O"); },
      [] { return read(".5H"); },
      [] { return read("Si0.25O2"); },
      [] { return read("1.5(H2O)0.5"); },
      [] { return read(std::string(400, '9') + "H"); },  // beyond a double: the range error
      [] {
        return error_of([] {
          kestro::interpolate(30000.5, std::vector<double>{10000, 20000}, std::vector<double>{1, 2}, true);
        });
      },
      [] { return parameter_t(std::make_unique<kestro::core::entities::value_h<parameter_t>>(2.5)).impl->name(); },
      [] { return kestro::core::entities::to_string(0.25); },
      [] { return error_of([] { (void)kestro::bodies_test::mesh(kestro::bodies_test::box(-12345.5, 1, 1)); }); },
      [] {
        return error_of([] {
          kestro::standins::free_parameter("p", 1, -std::numeric_limits<double>::infinity(), 12345.5).shake(1);
        });
      },
      [] { return std::string(kestro::kestro_exc("m", "f.cpp", "g", 12345).what()); },
  };
  std::vector<std::string> in_c;
  for (auto make : cases) in_c.push_back(make());
  EXPECT_EQ(in_c[0], "Hx2@0.5 Ox1@1 ");
  EXPECT_EQ(in_c[6], "<constant> 2.500000");
  EXPECT_EQ(in_c[10], "f.cpp:12345: g: m");

  decimal_comma_locale const comma;
  if (!comma.active) GTEST_SKIP() << "no decimal-comma locale could be made with localedef";
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i](), in_c[i]) << "case " << i;
}

} // namespace
