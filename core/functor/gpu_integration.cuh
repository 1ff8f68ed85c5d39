// gpu_integration.cuh: GPU device functions for numerical integration
// (Gauss-Kronrod quadrature in one and in N dimensions, Filon's rule for
// integrals with a cosine or sine weight).
//
// The GPU build writes this file beside "kernel.cu", so a kernel includes it as
//   #include "gpu_integration.cuh"
// Do not include it from host code: every function here is a device function.
//
// Gauss-Kronrod tables are passed in QUADPACK's half-table layout: `xgk` holds
// the non-negative Kronrod abscissae with the centre (0) last, `wgk` their
// Kronrod weights and `wg` the Gauss weights. The Gauss nodes are the entries of
// `xgk` at odd positions; the centre is a Gauss node exactly when the half-table
// length is even. `n_gauss`, the Gauss point count, is accepted by every rule
// and not used. Integrands are callables: f(double) in one dimension, f(point)
// with the point as an array of ND doubles in N dimensions. Nothing here
// allocates: the adaptive lists are fixed-size arrays in the calling thread's
// local memory.
#ifndef KESTRO_GPU_INTEGRATION_CUH_
#define KESTRO_GPU_INTEGRATION_CUH_

#include <cfloat>
#include <climits>
#include <cmath>

namespace kestro_gpu {

// QUADPACK's error rescaling of a raw error estimate `err`, given the integral
// of |f| (`result_abs`) and of |f - mean| (`result_asc`).
__device__ inline double rescale_error(double err, double result_abs, double result_asc) {
  err = fabs(err);
  if (result_asc != 0.0 && err != 0.0) {
    const double scale = pow(200.0 * err / result_asc, 1.5);
    err = scale < 1.0 ? result_asc * scale : result_asc;
  }
  if (result_abs > DBL_MIN / (50.0 * DBL_EPSILON)) {
    const double floor_error = 50.0 * DBL_EPSILON * result_abs;
    if (err < floor_error) err = floor_error;
  }
  return err;
}

// One Gauss-Kronrod panel over [ll, hl] with half tables of length N >= 1
// (2N - 1 evaluations). Returns the Kronrod estimate; `abserror` receives the
// rescaled error, `resabs` the integral of |f| and `resasc` that of |f - mean|.
template <class F, int N>
__device__ double dev_gkq(const F& func, double ll, double hl, const double* xgk, const double* wgk,
                          const double* wg, int n_gauss, double& abserror, double& resabs, double& resasc) {
  static_assert(N >= 1, "a Gauss-Kronrod half table holds at least the centre (N >= 1)");
  (void)n_gauss;
  const double centre = 0.5 * (ll + hl);
  const double half_length = 0.5 * (hl - ll);
  const double f_centre = func(centre);
  double res_kronrod = f_centre * wgk[N - 1];
  double res_gauss = (N % 2 == 0) ? f_centre * wg[N / 2 - 1] : 0.0;
  double res_abs = fabs(res_kronrod);
  double f_lower[N];
  double f_upper[N];
  for (int j = 0; j < (N - 1) / 2; ++j) {
    const int k = 2 * j + 1;
    const double dx = half_length * xgk[k];
    const double f1 = func(centre - dx);
    const double f2 = func(centre + dx);
    f_lower[k] = f1;
    f_upper[k] = f2;
    res_gauss += wg[j] * (f1 + f2);
    res_kronrod += wgk[k] * (f1 + f2);
    res_abs += wgk[k] * (fabs(f1) + fabs(f2));
  }
  for (int j = 0; j < N / 2; ++j) {
    const int k = 2 * j;
    const double dx = half_length * xgk[k];
    const double f1 = func(centre - dx);
    const double f2 = func(centre + dx);
    f_lower[k] = f1;
    f_upper[k] = f2;
    res_kronrod += wgk[k] * (f1 + f2);
    res_abs += wgk[k] * (fabs(f1) + fabs(f2));
  }
  const double mean = 0.5 * res_kronrod;
  double res_asc = wgk[N - 1] * fabs(f_centre - mean);
  for (int k = 0; k < N - 1; ++k) res_asc += wgk[k] * (fabs(f_lower[k] - mean) + fabs(f_upper[k] - mean));
  res_kronrod *= half_length;
  res_gauss *= half_length;
  res_abs *= fabs(half_length);
  res_asc *= fabs(half_length);
  resabs = res_abs;
  resasc = res_asc;
  abserror = rescale_error(res_kronrod - res_gauss, res_abs, res_asc);
  return res_kronrod;
}

// Adaptive bisection after QUADPACK's QAG scheme: the interval of largest error
// is halved until the summed error meets max(epsabs, epsrel * |estimate|), at
// most min(maxiter, MAXDEPTH) - 1 times, or until round-off or a vanishing
// interval stops it. Returns the sum of the estimates of all intervals.
template <class F, int N, int MAXDEPTH = 200>
__device__ double dev_agkq(const F& func, double ll, double hl, double epsabs, double epsrel, int maxiter,
                           const double* xgk, const double* wgk, const double* wg, int n_gauss) {
  static_assert(N >= 1, "a Gauss-Kronrod half table holds at least the centre (N >= 1)");
  struct Interval {
    double a;
    double b;
    double r;
    double e;
  };
  if (maxiter > MAXDEPTH) maxiter = MAXDEPTH;

  double abserr0 = 0.0;
  double resabs0 = 0.0;
  double resasc0 = 0.0;
  const double result0 = dev_gkq<F, N>(func, ll, hl, xgk, wgk, wg, n_gauss, abserr0, resabs0, resasc0);
  double tolerance = fmax(epsabs, epsrel * fabs(result0));
  const double round_off = 50.0 * DBL_EPSILON * resabs0;
  if (maxiter == 0) return result0;
  if (abserr0 <= round_off && abserr0 > tolerance) return result0;
  if ((abserr0 <= tolerance && abserr0 != resasc0) || abserr0 == 0.0) return result0;
  if (maxiter <= 1) return result0;

  // One interval more per bisection, and at most maxiter - 1 <= MAXDEPTH - 1
  // bisections: the list cannot overflow.
  Interval list[MAXDEPTH];
  int size = 1;
  list[0].a = ll;
  list[0].b = hl;
  list[0].r = result0;
  list[0].e = abserr0;
  double area = result0;
  double errsum = abserr0;
  int roundoff_first = 0;
  int roundoff_second = 0;
  int error_kind = 0;

  for (int iteration = 1; iteration < maxiter && error_kind == 0; ++iteration) {
    int worst = 0;
    for (int i = 1; i < size; ++i) {
      if (list[i].e > list[worst].e) worst = i;
    }
    const Interval parent = list[worst];
    const double mid = 0.5 * (parent.a + parent.b);
    double error1 = 0.0, resabs1 = 0.0, resasc1 = 0.0;
    double error2 = 0.0, resabs2 = 0.0, resasc2 = 0.0;
    const double area1 = dev_gkq<F, N>(func, parent.a, mid, xgk, wgk, wg, n_gauss, error1, resabs1, resasc1);
    const double area2 = dev_gkq<F, N>(func, mid, parent.b, xgk, wgk, wg, n_gauss, error2, resabs2, resasc2);
    const double area12 = area1 + area2;
    const double error12 = error1 + error2;
    errsum += error12 - parent.e;
    area += area12 - parent.r;

    if (resasc1 != error1 && resasc2 != error2) {
      if (fabs(parent.r - area12) <= 1.0e-5 * fabs(area12) && error12 >= 0.99 * parent.e) ++roundoff_first;
      if (iteration >= 10 && error12 > parent.e) ++roundoff_second;
    }
    tolerance = fmax(epsabs, epsrel * fabs(area));
    if (roundoff_first >= 6 || roundoff_second >= 20) error_kind = 2;
    const double limit = (1.0 + 100.0 * DBL_EPSILON) * (fabs(mid) + 1000.0 * DBL_MIN);
    if (fabs(parent.a) <= limit && fabs(parent.b) <= limit) error_kind = 3;

    list[worst].b = mid;
    list[worst].r = area1;
    list[worst].e = error1;
    list[size].a = mid;
    list[size].b = parent.b;
    list[size].r = area2;
    list[size].e = error2;
    ++size;
    if (errsum <= tolerance) break;
  }

  double total = 0.0;
  for (int i = 0; i < size; ++i) total += list[i].r;
  return total;
}

// Filon's coefficients alpha, beta, gamma for theta = omega * h; a power series
// for |theta| <= 1/6, where the closed forms lose their digits.
__device__ inline void filon_abg(double theta, double& alpha, double& beta, double& gamma) {
  if (6.0 * fabs(theta) <= 1.0) {
    const double t2 = theta * theta;
    const double t3 = t2 * theta;
    const double t4 = t2 * t2;
    const double t5 = t4 * theta;
    const double t6 = t4 * t2;
    const double t7 = t6 * theta;
    const double t8 = t4 * t4;
    alpha = 2.0 * t3 / 45.0 - 2.0 * t5 / 315.0 + 2.0 * t7 / 4725.0;
    beta = 2.0 / 3.0 + 2.0 * t2 / 15.0 - 4.0 * t4 / 105.0 + 2.0 * t6 / 567.0 - 4.0 * t8 / 22275.0;
    gamma = 4.0 / 3.0 - 2.0 * t2 / 15.0 + t4 / 210.0 - t6 / 11340.0;
    return;
  }
  const double s = sin(theta);
  const double c = cos(theta);
  const double t3 = theta * theta * theta;
  alpha = (theta * theta + theta * s * c - 2.0 * s * s) / t3;
  beta = (2.0 * theta + 2.0 * theta * c * c - 4.0 * s * c) / t3;
  gamma = 4.0 * (s - theta * c) / t3;
}

namespace detail_filon {

// Filon's rule on NP equally spaced points with the weight cos(omega x)
// (COSINE) or sin(omega x). The rule fits a parabola through each pair of
// panels, so it needs an even number of panels, that is an odd NP: with an
// even NP its weights no longer match the points and the result is wrong in
// the first order.
template <class F, int NP, bool COSINE>
__device__ double filon_rule(const F& func, double ll, double hl, double omega) {
  static_assert(NP >= 3 && NP % 2 == 1, "Filon's rule needs an odd number of points, at least 3 (NP >= 3, NP odd)");
  if (ll == hl) return 0.0;
  const double h = (hl - ll) / (NP - 1);
  double alpha = 0.0, beta = 0.0, gamma = 0.0;
  filon_abg(omega * h, alpha, beta, gamma);
  double even = 0.0;
  double odd = 0.0;
  double f_first = 0.0, f_last = 0.0, x_last = ll;
  for (int i = 0; i < NP; ++i) {
    const double x = ll + i * h;
    const double f = func(x);
    const double term = f * (COSINE ? cos(omega * x) : sin(omega * x));
    if (i == 0) {
      f_first = f;
      even += 0.5 * term;
    } else if (i == NP - 1) {
      f_last = f;
      x_last = x;
      even += 0.5 * term;
    } else if (i % 2 == 0) {
      even += term;
    } else {
      odd += term;
    }
  }
  const double ends = COSINE ? f_last * sin(omega * x_last) - f_first * sin(omega * ll)
                             : f_first * cos(omega * ll) - f_last * cos(omega * x_last);
  return h * (alpha * ends + beta * even + gamma * odd);
}

} // namespace detail_filon

// Filon's rule on NP equally spaced points, NP odd and at least 3 (an even NP
// does not compile): the integral of func(x) * cos(omega x) over [ll, hl].
// Equal ends give 0 without calling the integrand.
template <class F, int NP>
__device__ double dev_filon_cos(const F& func, double ll, double hl, double omega) {
  return detail_filon::filon_rule<F, NP, true>(func, ll, hl, omega);
}

// The same with the weight sin(omega x).
template <class F, int NP>
__device__ double dev_filon_sin(const F& func, double ll, double hl, double omega) {
  return detail_filon::filon_rule<F, NP, false>(func, ll, hl, omega);
}

namespace detail_nd {

// base to the power ND; only for a power that fits an int (power_fits_int).
template <int ND>
__device__ inline int ipow(int base) {
  int result = 1;
  for (int i = 0; i < ND; ++i) result *= base;
  return result;
}

// Whether base (>= 1) to the power ND fits an int: the point count of a
// tensor-product panel, checked when the panel is compiled.
template <int ND>
__device__ constexpr bool power_fits_int(int base) {
  long long result = 1;
  for (int i = 0; i < ND; ++i) {
    result *= base;
    if (result > INT_MAX) return false;
  }
  return true;
}

// The full one-dimensional rule of NK nodes on [-1, 1].
template <int NK>
struct gk_full_table {
  double xk[NK];
  double wk[NK];
  double wg[NK];
  bool is_gauss[NK];
};

// Unfolds the half tables: entries 2i and 2i + 1 hold -xgk[i] and +xgk[i], the
// centre is the last entry; Gauss weights and flags go to the Gauss nodes.
template <int HALF, int NK>
__device__ void build_gk_full_table(const double* xgk, const double* wgk, const double* wg, int n_gauss,
                                    gk_full_table<NK>& tab) {
  static_assert(NK == 2 * HALF - 1, "a full table has 2 * HALF - 1 nodes");
  (void)n_gauss;
  for (int i = 0; i < HALF - 1; ++i) {
    tab.xk[2 * i] = -xgk[i];
    tab.xk[2 * i + 1] = xgk[i];
    tab.wk[2 * i] = wgk[i];
    tab.wk[2 * i + 1] = wgk[i];
    tab.wg[2 * i] = 0.0;
    tab.wg[2 * i + 1] = 0.0;
    tab.is_gauss[2 * i] = false;
    tab.is_gauss[2 * i + 1] = false;
  }
  tab.xk[NK - 1] = xgk[HALF - 1];
  tab.wk[NK - 1] = wgk[HALF - 1];
  if (HALF % 2 == 0) {
    tab.wg[NK - 1] = wg[HALF / 2 - 1];
    tab.is_gauss[NK - 1] = true;
  } else {
    tab.wg[NK - 1] = 0.0;
    tab.is_gauss[NK - 1] = false;
  }
  for (int j = 0; j < (HALF - 1) / 2; ++j) {
    const int k = 2 * j + 1;
    tab.wg[2 * k] = wg[j];
    tab.wg[2 * k + 1] = wg[j];
    tab.is_gauss[2 * k] = true;
    tab.is_gauss[2 * k + 1] = true;
  }
}

} // namespace detail_nd

// One tensor-product Gauss-Kronrod panel over the box center +- halfwidth
// (NK^ND evaluations, dimension 0 changing fastest; a count above INT_MAX does
// not compile). Returns the Kronrod estimate; `abserror` receives the rescaled
// error, `resabs` the integral of |f|.
template <class F, int HALF, int ND, int NK = 2 * HALF - 1>
__device__ double dev_gkq_nd(const F& func, const double* center, const double* halfwidth, const double* xgk,
                             const double* wgk, const double* wg, int n_gauss, double& abserror, double& resabs) {
  static_assert(detail_nd::power_fits_int<ND>(NK), "NK^ND evaluation points do not fit an int");
  detail_nd::gk_full_table<NK> tab;
  detail_nd::build_gk_full_table<HALF, NK>(xgk, wgk, wg, n_gauss, tab);
  double volume = 1.0;
  for (int d = 0; d < ND; ++d) volume *= halfwidth[d];

  const int total = detail_nd::ipow<ND>(NK);
  int index[ND];
  for (int d = 0; d < ND; ++d) index[d] = 0;
  double point[ND];
  double res_kronrod = 0.0;
  double res_gauss = 0.0;
  double res_abs = 0.0;
  for (int n = 0; n < total; ++n) {
    double weight_kronrod = 1.0;
    double weight_gauss = 1.0;
    bool gauss = true;
    for (int d = 0; d < ND; ++d) {
      const int i = index[d];
      point[d] = center[d] + halfwidth[d] * tab.xk[i];
      weight_kronrod *= tab.wk[i];
      if (tab.is_gauss[i]) {
        weight_gauss *= tab.wg[i];
      } else {
        gauss = false;
      }
    }
    const double f = func(point);
    res_kronrod += weight_kronrod * f;
    res_abs += weight_kronrod * fabs(f);
    if (gauss) res_gauss += weight_gauss * f;
    for (int d = 0; d < ND; ++d) {
      if (++index[d] < NK) break;
      index[d] = 0;
    }
  }
  res_kronrod *= volume;
  res_gauss *= volume;
  res_abs *= fabs(volume);
  resabs = res_abs;
  abserror = rescale_error(res_kronrod - res_gauss, res_abs, res_abs);
  return res_kronrod;
}

// Adaptive subdivision over the box [lower, upper]: the box of largest variance
// (squared error) is halved across its widest dimension until the square root
// of the summed variance meets max(epsabs, epsrel * |estimate|) or the list
// holds max_subregions boxes (clamped into [1, MAXSUB]).
template <class F, int HALF, int ND, int NK = 2 * HALF - 1, int MAXSUB = 200>
__device__ double dev_amgkq_nd(const F& func, const double* lower, const double* upper, double epsabs, double epsrel,
                               int max_subregions, const double* xgk, const double* wgk, const double* wg,
                               int n_gauss) {
  struct Subregion {
    double center[ND];
    double halfwidth[ND];
    double result;
    double variance;
  };
  if (max_subregions < 1) max_subregions = 1;
  if (max_subregions > MAXSUB) max_subregions = MAXSUB;

  // One box more per subdivision, and at most max_subregions boxes.
  Subregion list[MAXSUB];
  for (int d = 0; d < ND; ++d) {
    list[0].center[d] = 0.5 * (lower[d] + upper[d]);
    list[0].halfwidth[d] = 0.5 * (upper[d] - lower[d]);
  }
  double abserr0 = 0.0;
  double resabs0 = 0.0;
  const double result0 = dev_gkq_nd<F, HALF, ND, NK>(func, list[0].center, list[0].halfwidth, xgk, wgk, wg,
                                                     n_gauss, abserr0, resabs0);
  if (abserr0 <= fmax(epsabs, epsrel * fabs(result0))) return result0;
  list[0].result = result0;
  list[0].variance = abserr0 * abserr0;
  int size = 1;

  for (int ns = 1; ns < max_subregions; ++ns) {
    int worst = 0;
    for (int i = 1; i < size; ++i) {
      if (list[i].variance > list[worst].variance) worst = i;
    }
    int dim = 0;
    for (int d = 1; d < ND; ++d) {
      if (list[worst].halfwidth[d] > list[worst].halfwidth[dim]) dim = d;
    }
    Subregion first = list[worst];
    Subregion second = list[worst];
    const double half = 0.5 * list[worst].halfwidth[dim];
    first.halfwidth[dim] = half;
    second.halfwidth[dim] = half;
    first.center[dim] = list[worst].center[dim] - half;
    second.center[dim] = list[worst].center[dim] + half;
    double error = 0.0;
    double abs_value = 0.0;
    first.result = dev_gkq_nd<F, HALF, ND, NK>(func, first.center, first.halfwidth, xgk, wgk, wg, n_gauss, error,
                                               abs_value);
    first.variance = error * error;
    second.result = dev_gkq_nd<F, HALF, ND, NK>(func, second.center, second.halfwidth, xgk, wgk, wg, n_gauss,
                                                error, abs_value);
    second.variance = error * error;
    list[worst] = first;
    list[size] = second;
    ++size;

    double result_sum = 0.0;
    double variance_sum = 0.0;
    for (int i = 0; i < size; ++i) {
      result_sum += list[i].result;
      variance_sum += list[i].variance;
    }
    if (sqrt(variance_sum) <= fmax(epsabs, epsrel * fabs(result_sum))) return result_sum;
  }

  double result_sum = 0.0;
  for (int i = 0; i < size; ++i) result_sum += list[i].result;
  return result_sum;
}

} // namespace kestro_gpu

#endif // KESTRO_GPU_INTEGRATION_CUH_
