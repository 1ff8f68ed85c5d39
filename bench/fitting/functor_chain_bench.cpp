// Nested functors, top = functor({}, {top}) over one variable: building the
// chain (each level gathers its children's variables), gathering the top's
// variables, replacing the variable throughout the chain, and a record round
// trip of the chain (records hold at most 256 nested levels). Each case is paired with plain C++ doing the same with
// plain nodes (a vector of children and a gathered list copied from the
// child); the growth exponent from the small to the large size is printed
// at the end.
//
//   ./functor_chain_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <unordered_set>
#include <vector>

#include <cereal/archives/binary.hpp>

#include "core/functor/functor.hpp"
#include "core/serialization/handle_records.hpp"
#include "core/serialization/input_archive.hpp"
#include "ratio_reporter.hpp"
#include "standins/impl/fitting/fitting_standins.hpp"

namespace {

using kestro::core::functor_t;
using kestro::core::variable_t;

variable_t named(char const* name) {
  variable_t v;
  v.name = name;
  return v;
}

functor_t<double> chain(int levels, variable_t const& x = named("x")) {
  functor_t<double> top = kestro::standins::functor<double>({x});
  for (int i = 0; i < levels; ++i) top = kestro::standins::functor<double>({}, {top});
  return top;
}

/// The plain twin of a functor: children and the distinct variable cells
/// gathered from them.
struct plain_node {
  std::vector<double*> own;
  std::vector<std::shared_ptr<plain_node>> children;
  std::vector<double*> gathered;
};

std::shared_ptr<plain_node> plain_chain(int levels, double* x) {
  auto top = std::make_shared<plain_node>();
  top->own.push_back(x);
  for (int i = 0; i < levels; ++i) {
    auto next = std::make_shared<plain_node>();
    next->children.push_back(top);
    std::unordered_set<double*> taken;
    for (auto const& child : next->children) {
      for (double* v : child->gathered)
        if (taken.insert(v).second) next->gathered.push_back(v);
      for (double* v : child->own)
        if (taken.insert(v).second) next->gathered.push_back(v);
    }
    top = std::move(next);
  }
  return top;
}

/// A plain node's variables, each node once.
std::vector<double*> plain_variables(plain_node const& root) {
  std::vector<double*> found;
  std::unordered_set<double*> seen;
  std::unordered_set<plain_node const*> entered;
  std::vector<plain_node const*> stack{&root};
  while (!stack.empty()) {
    plain_node const* node = stack.back();
    stack.pop_back();
    if (!entered.insert(node).second) continue;
    for (double* v : node->own)
      if (seen.insert(v).second) found.push_back(v);
    for (auto const& child : node->children) stack.push_back(child.get());
  }
  return found;
}

/// Replaces the cell `from` by `to` in every plain node, each node once.
void plain_replace(plain_node& root, double* from, double* to) {
  std::unordered_set<plain_node*> entered;
  std::vector<plain_node*> stack{&root};
  while (!stack.empty()) {
    plain_node* node = stack.back();
    stack.pop_back();
    if (!entered.insert(node).second) continue;
    for (double*& v : node->own)
      if (v == from) v = to;
    for (auto const& child : node->children) stack.push_back(child.get());
  }
}

void build_kestro(benchmark::State& state, int levels) {
  for (auto _ : state) {
    functor_t<double> top = chain(levels);
    benchmark::DoNotOptimize(top.impl.get());
    state.PauseTiming();
    top = functor_t<double>();
    state.ResumeTiming();
  }
}

void build_bare(benchmark::State& state, int levels) {
  double x = 0;
  for (auto _ : state) {
    auto top = plain_chain(levels, &x);
    benchmark::DoNotOptimize(top.get());
    state.PauseTiming();
    top.reset();
    state.ResumeTiming();
  }
}

void gather_kestro(benchmark::State& state, int levels) {
  functor_t<double> const top = chain(levels);
  for (auto _ : state) benchmark::DoNotOptimize(top.variables());
}

void gather_bare(benchmark::State& state, int levels) {
  double x = 0;
  auto const top = plain_chain(levels, &x);
  for (auto _ : state) benchmark::DoNotOptimize(plain_variables(*top));
}

void replace_kestro(benchmark::State& state, int levels) {
  variable_t from = named("x"), to = named("y");
  functor_t<double> top = chain(levels, from);
  for (auto _ : state) {
    top.reset(from, to);  // and back in the next round
    std::swap(from, to);
  }
}

void replace_bare(benchmark::State& state, int levels) {
  double x = 0, y = 0;
  auto const top = plain_chain(levels, &x);
  double* from = &x;
  double* to = &y;
  for (auto _ : state) {
    plain_replace(*top, from, to);
    std::swap(from, to);
  }
}

void round_trip_kestro(benchmark::State& state, int levels) {
  namespace s = kestro::core::serialization;
  kestro::standins::register_fitting_standins();
  functor_t<double> const top = chain(levels);
  for (auto _ : state) {
    std::ostringstream out;
    {
      cereal::BinaryOutputArchive ar(out);
      s::save_handle(ar, top);
    }
    std::string const bytes = out.str();
    s::binary_input_archive in(bytes.data(), bytes.size());
    functor_t<double> loaded;
    s::load_handle(in, loaded);
    benchmark::DoNotOptimize(loaded.impl.get());
  }
}

/// A functor over one functor at n places, which holds one functor over x
/// at n places: built, and its variables gathered.
functor_t<double> fan_out(int n) {
  functor_t<double> const c = kestro::standins::functor<double>({named("x")});
  functor_t<double> const b = kestro::standins::functor<double>({}, std::vector<functor_t<double>>(n, c));
  return kestro::standins::functor<double>({}, std::vector<functor_t<double>>(n, b));
}

void fan_out_build(benchmark::State& state, int n) {
  for (auto _ : state) benchmark::DoNotOptimize(fan_out(n).impl.get());
}

void fan_out_gather(benchmark::State& state, int n) {
  functor_t<double> const top = fan_out(n);
  for (auto _ : state) benchmark::DoNotOptimize(top.variables());
}

void register_benchmarks() {
  auto add = [](std::string const& name, auto fn, int levels) {
    benchmark::RegisterBenchmark(name.c_str(), [fn, levels](benchmark::State& state) { fn(state, levels); })
        ->Unit(benchmark::kMicrosecond);
  };
  for (int levels : {20, 30, 34, 1000}) {
    std::string const n = std::to_string(levels);
    add("functor_chain_build/" + n + "/kestro", build_kestro, levels);
    add("functor_chain_build/" + n + "/bare", build_bare, levels);
    add("functor_chain_gather/" + n + "/kestro", gather_kestro, levels);
    add("functor_chain_gather/" + n + "/bare", gather_bare, levels);
    add("functor_chain_replace/" + n + "/kestro", replace_kestro, levels);
    add("functor_chain_replace/" + n + "/bare", replace_bare, levels);
  }
  for (int n : {1000, 4000}) {
    add("functor_fan_out_build/" + std::to_string(n), fan_out_build, n);
    add("functor_fan_out_gather/" + std::to_string(n), fan_out_gather, n);
  }
  for (int levels : {20, 200}) add("functor_chain_round_trip/" + std::to_string(levels), round_trip_kestro, levels);
}

/// Prints the growth exponent of one case from `small` to `large` levels: of
/// its "/kestro" side when it has a bare twin, else of the case itself.
void print_growth(kestro::bench::ratio_reporter const& reporter, char const* name, int small, int large) {
  std::string const base = std::string(name) + "/";
  std::string const a = base + std::to_string(small);
  std::string const b = base + std::to_string(large);
  double const size_ratio = double(large) / small;
  auto exponent = reporter.growth_exponent(a + "/kestro", b + "/kestro", size_ratio);
  if (!exponent) exponent = reporter.growth_exponent(a, b, size_ratio);
  if (exponent) std::printf("%-40s %14.2f  (%d -> %d levels)\n", name, *exponent, small, large);
}

} // namespace

int main(int argc, char** argv) {
  register_benchmarks();
  return kestro::bench::run_with_ratios(argc, argv, [](kestro::bench::ratio_reporter const& reporter) {
    std::printf("\n%-40s %14s\n", "case", "growth exponent");
    print_growth(reporter, "functor_chain_build", 20, 1000);
    print_growth(reporter, "functor_chain_gather", 20, 1000);
    print_growth(reporter, "functor_chain_replace", 20, 1000);
    print_growth(reporter, "functor_chain_round_trip", 20, 200);
  });
}
