// A fixture made at test time from Debian's python3-periodictable: the
// package's Henke X-ray tables, neutron lengths and masses of a few elements,
// and its own interpolated factors and scattering length densities to compare
// against. Nothing of the package's data is kept in the source tree: the
// script below runs under the system's python3 (never the 3.12 interpreter of
// the build) and writes the fixture into a private folder of its own, removed
// with it whether the script works or not.
#pragma once

#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/private_folder.hpp"

namespace periodictable_fixture {

/// Writes the fixture of `symbols` (and the SLDs of `formulas`, "formula:density"
/// pairs) into `out`.
inline char const* const script = R"PY(
import os, sys
import numpy as np
import periodictable as pt
from periodictable import xsf, nsf

out = open(sys.argv[1], "w")
folder = os.path.join(os.path.dirname(pt.__file__), "xsf")
for symbol in sys.argv[2].split(","):
    el = getattr(pt, symbol)
    base = el.element if hasattr(el, "element") and el.symbol == "D" else el
    b = el.neutron.b_c_complex
    out.write("element %s %s %d %r %r %r\n" % (symbol, el.name, el.number, el.mass, b.real, b.imag))
    raw = []
    with open(os.path.join(folder, base.symbol.lower() + ".nff")) as f:
        next(f)
        for line in f:
            e, f1, f2 = (float(v) for v in line.split())
            if f1 != -9999.0:
                raw.append((e, f1, f2))
    # A few edges list an energy out of order; such a row is left out, and
    # no comparison is made within two rows of it.
    rows, near = [], []
    for i, r in enumerate(raw):
        if rows and r[0] <= rows[-1][0]:
            for k in range(max(0, len(near) - 2), len(near)):
                near[k] = True
            continue
        rows.append(r)
        near.append(False)
    # The two rows after a left-out row are marked as well.
    after = [False] * len(rows)
    for i in range(len(rows)):
        if near[i] and (i + 1 == len(rows) or not near[i + 1]):
            for k in range(i + 1, min(len(rows), i + 3)):
                after[k] = True
    near = [a or b for a, b in zip(near, after)]
    out.write("table %d\n" % len(rows))
    for e, f1, f2 in rows:
        out.write("%r %r %r\n" % (e, f1, f2))
    e = np.array([r[0] for r in rows])
    f2 = np.array([r[2] for r in rows])
    ok = np.array([not n for n in near])
    pair_ok = ok[:-1] & ok[1:]
    mid = (e[:-1] + e[1:]) / 2
    pf1, _ = el.xray.scattering_factors(energy=mid / 1000.0)
    out.write("f1 %d\n" % int(pair_ok.sum()))
    for x, y, good in zip(mid, pf1, pair_ok):
        if good:
            out.write("%r %r\n" % (x, y))
    _, at_points = el.xray.scattering_factors(energy=e / 1000.0)
    # Away from absorption edges: the package interpolates f2 linearly, this
    # system on log-log axes; their midpoints differ by about (r - 1)^2 / 8 for
    # a step ratio r, so 0.1 % holds for steps below 8 %.
    smooth = np.abs(f2[1:] / f2[:-1] - 1.0) < 0.08
    _, at_mid = el.xray.scattering_factors(energy=mid / 1000.0)
    checks = [(x, y, 1e-9) for x, y, good in zip(e, at_points, ok) if good]
    checks += [(x, y, 1e-3) for x, y, s, good in zip(mid, at_mid, smooth, pair_ok) if s and good]
    out.write("f2 %d\n" % len(checks))
    for x, y, tol in checks:
        out.write("%r %r %r\n" % (x, y, tol))
for item in (sys.argv[3].split(",") if len(sys.argv) > 3 and sys.argv[3] else []):
    formula, density = item.split(":")
    density = float(density)
    xr, xi = xsf.xray_sld(formula, density=density, wavelength=1.5418)
    nr, ni, _ = nsf.neutron_sld(formula, density=density, wavelength=1.798)
    out.write("sld %s %r %r %r %r %r\n" % (formula, density, xr, xi, nr, ni))
out.write("end\n")
out.close()
)PY";

struct point {
  double energy, value, tolerance;
};

struct element_data {
  std::string symbol, name;
  int Z = 0;
  double mass = 0, b_real = 0, b_imag = 0;
  std::vector<double> energies, f1, f2;
  std::vector<point> f1_checks, f2_checks;
};

struct sld_data {
  std::string formula;
  double density = 0, xray_real = 0, xray_imag = 0, neutron_real = 0, neutron_imag = 0;
};

struct fixture {
  std::map<std::string, element_data> elements;
  std::vector<sld_data> slds;
};

/// Runs the script with the system's python3 and reads what it wrote; throws
/// std::runtime_error with the reason when the package or the interpreter is missing.
inline fixture make(std::string const& symbols, std::string const& formulas = "") {
  test_folders::private_folder const folder{"kestro_periodictable_"};
  std::string const script_path = folder.path() + "/fixture.py";
  std::string const out_path = folder.path() + "/fixture.txt";
  {
    std::ofstream s(script_path, std::ios::trunc);
    s << script;
  }
  // Each word in single quotes, so that the folder's name (from TMPDIR) is
  // taken as it is by the shell.
  auto const quoted = [](std::string const& word) {
    std::string q = "'";
    for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  };
  // -I: the test environment's PYTHONHOME and PYTHONPATH belong to the 3.12 build.
  std::string const command = "/usr/bin/python3 -I " + quoted(script_path) + " " + quoted(out_path) + " " +
                              quoted(symbols) + " " + quoted(formulas);
  if (std::system(command.c_str()) != 0)
    throw std::runtime_error("the periodictable fixture script failed (is python3-periodictable installed? "
                             "scripts/setup.sh installs it): " + command);
  std::ifstream in(out_path);
  fixture result;
  std::string word;
  element_data* current = nullptr;
  while (in >> word && word != "end") {
    if (word == "element") {
      element_data e;
      in >> e.symbol >> e.name >> e.Z >> e.mass >> e.b_real >> e.b_imag;
      current = &(result.elements[e.symbol] = e);
    } else if (word == "table") {
      std::size_t n = 0;
      in >> n;
      current->energies.resize(n);
      current->f1.resize(n);
      current->f2.resize(n);
      for (std::size_t i = 0; i < n; ++i) in >> current->energies[i] >> current->f1[i] >> current->f2[i];
    } else if (word == "f1" || word == "f2") {
      std::size_t n = 0;
      in >> n;
      auto& checks = word == "f1" ? current->f1_checks : current->f2_checks;
      checks.resize(n);
      for (auto& c : checks) {
        in >> c.energy >> c.value;
        if (word == "f2") in >> c.tolerance;
        else c.tolerance = 1e-9;
      }
    } else if (word == "sld") {
      sld_data s;
      in >> s.formula >> s.density >> s.xray_real >> s.xray_imag >> s.neutron_real >> s.neutron_imag;
      result.slds.push_back(s);
    } else {
      throw std::runtime_error("unexpected fixture word " + word);
    }
  }
  if (word != "end") throw std::runtime_error("the periodictable fixture is incomplete");
  return result;
}

} // namespace periodictable_fixture
