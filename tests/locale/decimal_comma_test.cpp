// Numbers read and written by the core do not follow the process locale: a
// program that selects a decimal-comma locale (as Python's
// locale.setlocale(LC_ALL, "") does for a German user, or a C++ host through
// std::locale::global) still gets "2.5" read as two and a half and numbers in
// messages written with a point and without digit groups.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <locale>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bodies/body_fixtures.hpp"
#include "core/entities/parameter.hpp"
#include "core/errors.hpp"
#include "core/entities/setting.hpp"
#include "scattering/materials/formula.hpp"
#include "scattering/materials/interpolation.hpp"
#include "support/child_process.hpp"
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

/// Whether localedef finds the German locale's sources: a machine without the
/// locale data cannot make the locale, which is a reason to skip, not a fault.
bool locale_sources_present() {
  if (char const* i18n = std::getenv("I18NPATH"); i18n != nullptr && *i18n != '\0') return true;
  return std::filesystem::exists("/usr/share/i18n/locales/de_DE") &&
         (std::filesystem::exists("/usr/share/i18n/charmaps/UTF-8") ||
          std::filesystem::exists("/usr/share/i18n/charmaps/UTF-8.gz"));
}

/// A German locale compiled into a private folder with localedef (the
/// machine need not have it installed), selected for LC_ALL and as the C++
/// global locale while the object lives; afterwards the "C" locale again.
/// `unavailable` says why when the machine has no locale sources; any other
/// failure to make or select the locale throws.
class decimal_comma_locale {
public:
  decimal_comma_locale() {
    std::string const made = folder.path() + "/de_DE.UTF-8";
    std::string const log = folder.path() + "/localedef.log";
    // Spawned without a shell, so the folder's name (from TMPDIR) is taken as
    // it is, quotes, dollars and spaces included.
    int const status = test_process::run({"localedef", "-c", "-i", "de_DE", "-f", "UTF-8", made}, {}, log);
    // -c writes the locale despite warnings, and then exits non-zero.
    if (!std::filesystem::exists(made + "/LC_NUMERIC")) {
      if (!locale_sources_present()) {
        unavailable = "this machine has no de_DE locale sources for localedef";
        return;
      }
      std::ifstream in(log);
      std::string const output{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      throw std::runtime_error("localedef did not make " + made + " (exit status " + std::to_string(status) +
                               "): " + output);
    }
    ::setenv("LOCPATH", folder.path().c_str(), 1);
    try {
      std::locale::global(std::locale("de_DE.UTF-8"));
      if (*std::localeconv()->decimal_point != ',')
        throw std::runtime_error("the locale made in " + made + " has no decimal comma");
    } catch (...) {
      restore();
      throw;
    }
  }
  ~decimal_comma_locale() { restore(); }
  decimal_comma_locale(decimal_comma_locale const&) = delete;
  decimal_comma_locale& operator=(decimal_comma_locale const&) = delete;

  test_folders::private_folder const folder{"kestro_locale_"};
  std::string unavailable;

private:
  static void restore() {
    std::locale::global(std::locale::classic());
    std::setlocale(LC_ALL, "C");
    ::unsetenv("LOCPATH");
  }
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
  if (!comma.unavailable.empty()) GTEST_SKIP() << comma.unavailable;
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i](), in_c[i]) << "case " << i;
}

// The locale is made below TMPDIR whatever that folder is called: a name the
// shell would read otherwise (a quote ends a quoted word, a dollar expands)
// must not turn the test above into a skip.
TEST(DecimalCommaLocale, IsMadeBelowAnyTemporaryFolder) {
  if (!locale_sources_present()) GTEST_SKIP() << "this machine has no de_DE locale sources for localedef";
  test_folders::private_folder const outer{"kestro_locale_names_"};
  std::string const folder = outer.path() + "/it's $HOME; `true` \"a\\b\"";
  std::filesystem::create_directory(folder);
  test_process::env_guard tmpdir;
  tmpdir.set("TMPDIR", folder);
  try {
    decimal_comma_locale const comma;
    EXPECT_EQ(*std::localeconv()->decimal_point, ',') << "TMPDIR " << folder;
  } catch (std::exception const& e) {
    ADD_FAILURE() << "TMPDIR " << folder << ": " << e.what();
  }
}

} // namespace
