// The device quadrature header's algorithms, compiled for the host: the device
// qualifier becomes nothing. Results are checked against closed forms, with a
// G1/K3 table worked out by hand and the standard G7/K15 table. The point
// counts a rule refuses at compile time are checked by compiling small
// snippets with the host compiler.
#define __device__
#include "core/functor/gpu_integration.cuh"
#undef __device__

#include <cmath>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/functor/gpu_jit_cache.hpp"
#include "gpu/gpu_test_support.hpp"

namespace {

using namespace kestro_gpu;

// G1/K3: the one-point Gauss rule (node 0, weight 2) extended by Kronrod to
// the three-point Gauss rule (nodes 0, +-sqrt(3/5); weights 8/9, 5/9). Half
// table: xgk = {sqrt(3/5), 0}; the centre sits at the odd position 1, so it is
// the Gauss node, and N = 2 is even: wg = {2}.
double const k3_xgk[2] = {0.7745966692414833770358531, 0.0};
double const k3_wgk[2] = {5.0 / 9.0, 8.0 / 9.0};
double const k3_wg[1] = {2.0};

// G7/K15.
double const k15_xgk[8] = {0.991455371120812639206854697526329, 0.949107912342758524526189684047851,
                           0.864864423359769072789712788640926, 0.741531185599394439863864773280788,
                           0.586087235467691130294144845693013, 0.405845151377397166906606412076961,
                           0.207784955007898467600689403773245, 0.000000000000000000000000000000000};
double const k15_wgk[8] = {0.022935322010529224963732008058970, 0.063092092629978553290700663189204,
                           0.104790010322250183839876322541518, 0.140653259715525918745189590510238,
                           0.169004726639267902826583426598550, 0.190350578064785409913256402421014,
                           0.204432940075298892414161999234649, 0.209482141084727828012999174891714};
double const k15_wg[4] = {0.129484966168869693270611432679082, 0.279705391489276667901467771423780,
                          0.381830050505118944950369775488975, 0.417959183673469387755102040816327};

/// The repository's root, found from this file's path.
std::filesystem::path source_root() {
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

/// An integrand that counts its calls.
template <class G>
struct counted {
  G g;
  int* calls;
  double operator()(double x) const {
    ++*calls;
    return g(x);
  }
  double operator()(double const* x) const {
    ++*calls;
    return g(x);
  }
};
template <class G>
counted<G> count(G g, int* calls) {
  return counted<G>{g, calls};
}

TEST(IntegrationHeader, TablesIntegrateOne) {
  double kronrod = k15_wgk[7];
  double gauss = k15_wg[3];
  for (int i = 0; i < 7; ++i) kronrod += 2 * k15_wgk[i];
  for (int i = 0; i < 3; ++i) gauss += 2 * k15_wg[i];
  EXPECT_NEAR(kronrod, 2.0, 1e-15);
  EXPECT_NEAR(gauss, 2.0, 1e-15);
  EXPECT_DOUBLE_EQ(2 * k3_wgk[0] + k3_wgk[1], 2.0);
}

TEST(IntegrationHeader, RescaleError) {
  struct row {
    double err, result_abs, result_asc, expected;
  };
  double const tiny_floor = 50 * DBL_EPSILON;
  row const rows[] = {
      {-0.5, 0.0, 0.0, 0.5},                                   // no asc: |err| only
      {1e-3, 0.0, 1.0, 1.0 * std::pow(200 * 1e-3, 1.5)},      // scale below 1
      {1.0, 0.0, 0.5, 0.5},                                    // scale above 1: asc
      {0.0, 1.0, 1.0, tiny_floor},                             // raised to the round-off floor
      {1e-20, 2.0, 1.0, 2 * tiny_floor},
      {0.0, DBL_MIN, 1.0, 0.0},                                // |f| too small for the floor
  };
  for (row const& r : rows) EXPECT_DOUBLE_EQ(rescale_error(r.err, r.result_abs, r.result_asc), r.expected) << r.err;
}

TEST(IntegrationHeader, SinglePanelByHand) {
  // x^2 on [-1, 1] with G1/K3: Kronrod 2/3 (exact), Gauss 0; mean 1/3, so
  // resasc = 8/9 * 1/3 + 2 * 5/9 * (3/5 - 1/3) = 16/27; the raw error 2/3 is
  // rescaled to resasc since (200 * (2/3) / (16/27))^1.5 > 1.
  int calls = 0;
  double err = 0, resabs = 0, resasc = 0;
  auto f = count([](double x) { return x * x; }, &calls);
  double const r = dev_gkq<decltype(f), 2>(f, -1.0, 1.0, k3_xgk, k3_wgk, k3_wg, 1, err, resabs, resasc);
  EXPECT_NEAR(r, 2.0 / 3.0, 1e-15);
  EXPECT_NEAR(resabs, 2.0 / 3.0, 1e-15);
  EXPECT_NEAR(resasc, 16.0 / 27.0, 1e-15);
  EXPECT_NEAR(err, 16.0 / 27.0, 1e-15);
  EXPECT_EQ(calls, 3);

  // K3 is exact to degree 5 on any interval, reversed ends flip the sign.
  auto p5 = [](double x) { return x * x * x * x * x - 2 * x; };
  EXPECT_NEAR((dev_gkq<decltype(p5), 2>(p5, 0.0, 2.0, k3_xgk, k3_wgk, k3_wg, 1, err, resabs, resasc)), 64.0 / 6 - 4,
              1e-13);
  EXPECT_NEAR((dev_gkq<decltype(p5), 2>(p5, 2.0, 0.0, k3_xgk, k3_wgk, k3_wg, 1, err, resabs, resasc)),
              -(64.0 / 6 - 4), 1e-13);
  EXPECT_GT(resabs, 0.0);
}

TEST(IntegrationHeader, SinglePanelK15) {
  int calls = 0;
  double err = 0, resabs = 0, resasc = 0;
  auto e = count([](double x) { return std::exp(x); }, &calls);
  double const r = dev_gkq<decltype(e), 8>(e, 0.0, 1.0, k15_xgk, k15_wgk, k15_wg, 7, err, resabs, resasc);
  EXPECT_NEAR(r, std::exp(1.0) - 1, 1e-15);
  EXPECT_LT(err, 1e-13);
  EXPECT_EQ(calls, 15);
  // Exact to degree 22 (Kronrod), so a degree-20 monomial is integrated exactly.
  auto x20 = [](double x) { return std::pow(x, 20); };
  EXPECT_NEAR((dev_gkq<decltype(x20), 8>(x20, -1.0, 1.0, k15_xgk, k15_wgk, k15_wg, 7, err, resabs, resasc)),
              2.0 / 21.0, 1e-15);
  auto zero = [](double) { return 0.0; };
  EXPECT_EQ((dev_gkq<decltype(zero), 8>(zero, -1.0, 1.0, k15_xgk, k15_wgk, k15_wg, 7, err, resabs, resasc)), 0.0);
  EXPECT_EQ(err, 0.0);
}

TEST(IntegrationHeader, AdaptiveAgainstClosedForms) {
  struct row {
    char const* name;
    double (*f)(double);
    double a, b, exact;
  };
  row const rows[] = {
      {"sqrt", [](double x) { return std::sqrt(x); }, 0.0, 1.0, 2.0 / 3.0},
      {"sin", [](double x) { return std::sin(x); }, 0.0, M_PI, 2.0},
      {"peak", [](double x) { return 1.0 / (1e-4 + x * x); }, -1.0, 1.0, 200.0 * std::atan(100.0)},
      {"log", [](double x) { return std::log(x); }, 0.0, 1.0, -1.0},
  };
  for (row const& r : rows) {
    auto f = r.f;
    double const k15 = dev_agkq<decltype(f), 8>(f, r.a, r.b, 0.0, 1e-10, 200, k15_xgk, k15_wgk, k15_wg, 7);
    EXPECT_NEAR(k15, r.exact, 1e-9 * std::fabs(r.exact)) << r.name;
    double const k3 = dev_agkq<decltype(f), 2>(f, r.a, r.b, 0.0, 1e-6, 200, k3_xgk, k3_wgk, k3_wg, 1);
    EXPECT_NEAR(k3, r.exact, 1e-5 * std::fabs(r.exact)) << r.name;
  }
}

TEST(IntegrationHeader, AdaptiveIterationLimits) {
  // An oscillation far finer than 200 intervals resolve never meets a zero
  // tolerance; its panels' errors equal their resasc, so no round-off is
  // counted, and no interval shrinks to nothing: the limit alone stops it.
  auto wave = [](double x) { return 2.0 + std::sin(1.0e4 * x); };
  auto calls_for = [&](int maxiter) {
    int calls = 0;
    auto f = count(wave, &calls);
    dev_agkq<decltype(f), 2>(f, 0.0, 1.0, 0.0, 0.0, maxiter, k3_xgk, k3_wgk, k3_wg, 1);
    return calls;
  };
  EXPECT_EQ(calls_for(50), 3 + 49 * 6);
  EXPECT_EQ(calls_for(200), 3 + 199 * 6);
  EXPECT_EQ(calls_for(1000), 3 + 199 * 6);
  EXPECT_EQ(calls_for(1), 3);
  EXPECT_EQ(calls_for(0), 3);

  // maxiter 0 or 1 answer the single panel itself.
  auto s = [](double x) { return std::sqrt(x); };
  double err = 0, ra = 0, rc = 0;
  double const panel = dev_gkq<decltype(s), 2>(s, 0.0, 1.0, k3_xgk, k3_wgk, k3_wg, 1, err, ra, rc);
  for (int maxiter : {0, 1}) {
    EXPECT_EQ((dev_agkq<decltype(s), 2>(s, 0.0, 1.0, 0.0, 0.0, maxiter, k3_xgk, k3_wgk, k3_wg, 1)), panel);
  }
  // A zero integrand stops after the first panel.
  int calls = 0;
  auto zero = count([](double) { return 0.0; }, &calls);
  EXPECT_EQ((dev_agkq<decltype(zero), 8>(zero, 0.0, 1.0, 0.0, 0.0, 200, k15_xgk, k15_wgk, k15_wg, 7)), 0.0);
  EXPECT_EQ(calls, 15);
}

TEST(IntegrationHeader, FilonCoefficientsOnBothSidesOfTheSeries) {
  for (double theta : {0.01, 0.1, 1.0 / 6.0, 0.17, 1.0, 5.0}) {
    long double const t = theta;
    long double const s = std::sin(t), c = std::cos(t), t3 = t * t * t;
    long double const alpha = (t * t + t * s * c - 2 * s * s) / t3;
    long double const beta = (2 * t + 2 * t * c * c - 4 * s * c) / t3;
    long double const gamma = 4 * (s - t * c) / t3;
    double a = 0, b = 0, g = 0;
    filon_abg(theta, a, b, g);
    // The series is cut after its theta^7 term: 2e-12 off at theta = 1/6.
    EXPECT_NEAR(a, static_cast<double>(alpha), 1e-11) << theta;
    EXPECT_NEAR(b, static_cast<double>(beta), 1e-12) << theta;
    EXPECT_NEAR(g, static_cast<double>(gamma), 1e-12) << theta;
  }
}

TEST(IntegrationHeader, FilonCosineAndSine) {
  // Filon's rule is exact for a quadratic times cos or sin; theta = omega*h is
  // 0.1 (series) for omega 1 and 2 (closed forms) for omega 20.
  auto square = [](double x) { return x * x; };
  for (double omega : {1.0, 20.0}) {
    double const s = std::sin(omega), c = std::cos(omega);
    double const cos_exact = s / omega + 2 * c / (omega * omega) - 2 * s / (omega * omega * omega);
    double const sin_exact = -c / omega + 2 * s / (omega * omega) + 2 * (c - 1) / (omega * omega * omega);
    EXPECT_NEAR((dev_filon_cos<decltype(square), 11>(square, 0.0, 1.0, omega)), cos_exact, 1e-13) << omega;
    EXPECT_NEAR((dev_filon_sin<decltype(square), 11>(square, 0.0, 1.0, omega)), sin_exact, 1e-13) << omega;
    // The fewest points the rule takes: one parabola over two panels.
    EXPECT_NEAR((dev_filon_cos<decltype(square), 3>(square, 0.0, 1.0, omega)), cos_exact, 1e-13) << omega;
    EXPECT_NEAR((dev_filon_sin<decltype(square), 3>(square, 0.0, 1.0, omega)), sin_exact, 1e-13) << omega;
  }
  // A smooth integrand on a fine grid.
  auto decay = [](double x) { return std::exp(-x); };
  double const w = 7.0;
  double const e1 = std::exp(-1.0);
  double const cos_exact = (e1 * (w * std::sin(w) - std::cos(w)) + 1) / (1 + w * w);
  double const sin_exact = (w - e1 * (std::sin(w) + w * std::cos(w))) / (1 + w * w);
  EXPECT_NEAR((dev_filon_cos<decltype(decay), 201>(decay, 0.0, 1.0, w)), cos_exact, 1e-9);
  EXPECT_NEAR((dev_filon_sin<decltype(decay), 201>(decay, 0.0, 1.0, w)), sin_exact, 1e-9);

  int calls = 0;
  auto f = count(square, &calls);
  EXPECT_EQ((dev_filon_cos<decltype(f), 11>(f, 0.5, 0.5, 3.0)), 0.0);
  EXPECT_EQ((dev_filon_sin<decltype(f), 11>(f, 0.5, 0.5, 3.0)), 0.0);
  EXPECT_EQ(calls, 0);
}

TEST(IntegrationHeader, FullTableFromHalfTables) {
  EXPECT_EQ(detail_nd::ipow<3>(15), 3375);
  EXPECT_EQ(detail_nd::ipow<0>(7), 1);
  detail_nd::gk_full_table<15> tab{};
  detail_nd::build_gk_full_table<8, 15>(k15_xgk, k15_wgk, k15_wg, 7, tab);
  double kronrod = 0, gauss = 0;
  int gauss_nodes = 0;
  for (int i = 0; i < 15; ++i) {
    kronrod += tab.wk[i];
    gauss += tab.wg[i];
    gauss_nodes += tab.is_gauss[i];
    EXPECT_EQ(tab.is_gauss[i], tab.wg[i] != 0.0) << i;
  }
  EXPECT_NEAR(kronrod, 2.0, 1e-15);
  EXPECT_NEAR(gauss, 2.0, 1e-15);
  EXPECT_EQ(gauss_nodes, 7);
  EXPECT_EQ(tab.xk[2], -k15_xgk[1]);
  EXPECT_EQ(tab.xk[3], k15_xgk[1]);
  EXPECT_TRUE(tab.is_gauss[3]);
  EXPECT_FALSE(tab.is_gauss[0]);
  EXPECT_TRUE(tab.is_gauss[14]);

  detail_nd::gk_full_table<3> k3{};
  detail_nd::build_gk_full_table<2, 3>(k3_xgk, k3_wgk, k3_wg, 1, k3);
  EXPECT_EQ(k3.xk[0], -k3_xgk[0]);
  EXPECT_EQ(k3.xk[2], 0.0);
  EXPECT_EQ(k3.wg[2], 2.0);
  EXPECT_TRUE(k3.is_gauss[2]);
  EXPECT_FALSE(k3.is_gauss[0] || k3.is_gauss[1]);
}

TEST(IntegrationHeader, TensorPanel) {
  int calls = 0;
  auto f = count([](double const* p) { return p[0] * p[1] * p[1]; }, &calls);
  double const center[2] = {0.5, 1.0};
  double const halfwidth[2] = {0.5, 1.0};
  double err = 0, resabs = 0;
  double const r = dev_gkq_nd<decltype(f), 2, 2>(f, center, halfwidth, k3_xgk, k3_wgk, k3_wg, 1, err, resabs);
  EXPECT_NEAR(r, 0.5 * 8.0 / 3.0, 1e-14);
  EXPECT_NEAR(resabs, 0.5 * 8.0 / 3.0, 1e-14);
  EXPECT_EQ(calls, 9);

  calls = 0;
  auto g = count([](double const* p) { return p[0] * p[1] * p[2]; }, &calls);
  double const c3[3] = {0.5, 0.5, 0.5};
  double const h3[3] = {0.5, 0.5, 0.5};
  EXPECT_NEAR((dev_gkq_nd<decltype(g), 8, 3>(g, c3, h3, k15_xgk, k15_wgk, k15_wg, 7, err, resabs)), 0.125, 1e-15);
  EXPECT_EQ(calls, 3375);
}

TEST(IntegrationHeader, AdaptiveTensor) {
  auto gauss2 = [](double const* p) { return std::exp(-(p[0] * p[0] + p[1] * p[1])); };
  double const lower[2] = {-1.0, -1.0};
  double const upper[2] = {1.0, 1.0};
  double const exact = M_PI * std::erf(1.0) * std::erf(1.0);
  EXPECT_NEAR((dev_amgkq_nd<decltype(gauss2), 8, 2>(gauss2, lower, upper, 0.0, 1e-12, 50, k15_xgk, k15_wgk, k15_wg, 7)),
              exact, 1e-12);
  EXPECT_NEAR((dev_amgkq_nd<decltype(gauss2), 2, 2>(gauss2, lower, upper, 0.0, 1e-5, 200, k3_xgk, k3_wgk, k3_wg, 1)),
              exact, 1e-4);

  // 0 or 1 subregions: the single panel.
  auto f = [](double const* p) { return std::sqrt(p[0] + p[1]); };
  double const lo[2] = {0.0, 0.0};
  double const hi[2] = {1.0, 1.0};
  double const centre[2] = {0.5, 0.5};
  double const half[2] = {0.5, 0.5};
  double err = 0, resabs = 0;
  double const panel = dev_gkq_nd<decltype(f), 2, 2>(f, centre, half, k3_xgk, k3_wgk, k3_wg, 1, err, resabs);
  for (int n : {0, 1}) EXPECT_EQ((dev_amgkq_nd<decltype(f), 2, 2>(f, lo, hi, 0.0, 0.0, n, k3_xgk, k3_wgk, k3_wg, 1)), panel);

  // Equal halfwidths split in dimension 0 first; otherwise the widest one.
  double const left_c[2] = {0.25, 0.5}, right_c[2] = {0.75, 0.5}, split_h[2] = {0.25, 0.5};
  double const split0 = dev_gkq_nd<decltype(f), 2, 2>(f, left_c, split_h, k3_xgk, k3_wgk, k3_wg, 1, err, resabs) +
                        dev_gkq_nd<decltype(f), 2, 2>(f, right_c, split_h, k3_xgk, k3_wgk, k3_wg, 1, err, resabs);
  EXPECT_EQ((dev_amgkq_nd<decltype(f), 2, 2>(f, lo, hi, 0.0, 0.0, 2, k3_xgk, k3_wgk, k3_wg, 1)), split0);
  double const tall_hi[2] = {1.0, 4.0};
  double const low_c[2] = {0.5, 1.0}, high_c[2] = {0.5, 3.0}, tall_h[2] = {0.5, 1.0};
  double const split1 = dev_gkq_nd<decltype(f), 2, 2>(f, low_c, tall_h, k3_xgk, k3_wgk, k3_wg, 1, err, resabs) +
                        dev_gkq_nd<decltype(f), 2, 2>(f, high_c, tall_h, k3_xgk, k3_wgk, k3_wg, 1, err, resabs);
  EXPECT_EQ((dev_amgkq_nd<decltype(f), 2, 2>(f, lo, tall_hi, 0.0, 0.0, 2, k3_xgk, k3_wgk, k3_wg, 1)), split1);
}

TEST(IntegrationHeader, EmbeddedTextIsTheSourceFile) {
  std::filesystem::path const source = source_root() / "core" / "functor" / "gpu_integration.cuh";
  ASSERT_TRUE(std::filesystem::exists(source)) << source;
  EXPECT_EQ(gpu_test::read_file(source), kestro::core::functor::gpu_integration_header());
}

// --- point counts refused at compile time

/// A rule's template argument that must compile in `accepted` and fail with
/// `message` in each of `refused`. `call` is an expression with "@" standing
/// for the argument; `f` (one dimension), `g` (a point), `t` (a table or box
/// corner) and `e` (an out value) are declared around it.
struct refusal {
  char const* name;
  char const* call;
  char const* accepted;
  std::vector<char const*> refused;
  char const* message;
};
void PrintTo(refusal const& r, std::ostream* out) { *out << r.name; }

class IntegrationHeaderRefusal : public ::testing::TestWithParam<refusal> {};

/// Compiles a snippet calling `call` with `argument` for the host (syntax and
/// template instantiation only); answers the compiler's exit code and output.
std::pair<int, std::string> compile_call(std::string call, std::string const& argument) {
  call.replace(call.find('@'), 1, argument);
  std::string const snippet = "#define __device__\n"
                              "#include \"core/functor/gpu_integration.cuh\"\n"
                              "double use() {\n"
                              "  auto f = [](double x) { return x * x; };\n"
                              "  auto g = [](const double* p) { return p[0]; };\n"
                              "  double const t[8] = {};\n"
                              "  double e = 0;\n"
                              "  (void)f; (void)g; (void)e;\n"
                              "  return kestro_gpu::" + call + ";\n"
                              "}\n";
  gpu_test::temp_dir dir;
  std::filesystem::path const log = dir.path() / "compiler.log";
  int const code = gpu_test::run({"g++", "-std=c++20", "-fsyntax-only", "-I" + source_root().native(), "-x", "c++", "-"},
                                 snippet, log);
  return {code, gpu_test::read_file(log)};
}

TEST_P(IntegrationHeaderRefusal, RefusesPointCount) {
  refusal const& r = GetParam();
  auto const [accepted_code, accepted_log] = compile_call(r.call, r.accepted);
  ASSERT_EQ(accepted_code, 0) << r.accepted << ":\n" << accepted_log;
  for (char const* argument : r.refused) {
    auto const [code, log] = compile_call(r.call, argument);
    EXPECT_NE(code, 0) << argument << " compiled";
    EXPECT_NE(log.find(r.message), std::string::npos) << argument << ":\n" << log;
  }
}

char const* const odd_points = "Filon's rule needs an odd number of points, at least 3";
char const* const no_centre = "a Gauss-Kronrod half table holds at least the centre";
char const* const too_many_points = "NK^ND evaluation points do not fit an int";

INSTANTIATE_TEST_SUITE_P(
    PointCounts, IntegrationHeaderRefusal,
    ::testing::Values(
        // An even point count gives a first-order error (a third off at 2 points).
        refusal{"FilonCosine", "dev_filon_cos<decltype(f), @>(f, 0.0, 1.0, 2.0)", "3", {"2", "4", "100"}, odd_points},
        refusal{"FilonSine", "dev_filon_sin<decltype(f), @>(f, 0.0, 1.0, 2.0)", "5", {"2", "1"}, odd_points},
        // An empty half table reads before its start.
        refusal{"Panel", "dev_gkq<decltype(f), @>(f, 0.0, 1.0, t, t, t, 0, e, e, e)", "1", {"0"}, no_centre},
        refusal{"Adaptive", "dev_agkq<decltype(f), @>(f, 0.0, 1.0, 0.0, 1e-9, 50, t, t, t, 0)", "1", {"0"}, no_centre},
        // G7/K15 has 15 nodes: 15^7 points fit an int, 15^8 would wrap to an empty panel.
        refusal{"TensorPanel", "dev_gkq_nd<decltype(g), 8, @>(g, t, t, t, t, t, 7, e, e)", "7", {"8", "20"},
                too_many_points},
        refusal{"AdaptiveTensor", "dev_amgkq_nd<decltype(g), 8, @>(g, t, t, 0.0, 1e-9, 10, t, t, t, 7)", "7", {"8"},
                too_many_points}),
    [](::testing::TestParamInfo<refusal> const& info) { return std::string(info.param.name); });

} // namespace
