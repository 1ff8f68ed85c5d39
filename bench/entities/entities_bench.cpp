// Cost of the entity framework against the same work on plain C++ values:
// collecting and counting the parameters of a tree of about 1,000 entities,
// shaking it, reading a parameter expression 10 levels deep, and building an
// entity over a shared fan-out (one node at n places, holding one node at n
// places; n = 1,000 and 4,000, with the growth exponent). Each entity
// benchmark is paired with a plain one; the ratios are printed at the end.
//
//   ./entities_bench                       # all pairs, then "ratio" lines
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/entities/constrained_entityt.hpp"
#include "core/entities/math_parameter.hpp"
#include "standins/impl/free_parameter.hpp"

namespace {

using kestro::core::constrained_entity_t;
using kestro::core::parameter_t;
using kestro::operator-;
using kestro::operator/;

class node_i : public kestro::core::entities::constrained_entity_i {
public:
  node_i* do_clone() const override = 0;
};
class node_t : public constrained_entity_t<node_i> {
public:
  using constrained_entity_t::constrained_entity_t;
};
class node_h : public node_i {
public:
  node_h* do_clone() const override { return new node_h(*this); }
  void iterate_entities(entity_visitor_type visitor, int depth) override {
    for (auto& p : params) p.iterate_entities(visitor, depth);
    for (auto& c : children) c.iterate_entities(visitor, depth);
  }
  void save(cereal::BinaryOutputArchive&, unsigned int) const override {}
  void load(cereal::BinaryInputArchive&, unsigned int) override {}
  std::vector<parameter_t> params;
  std::vector<node_t> children;
};

/// A tree with fan-out 10, 10, 9 below the root (1,011 entities), each
/// entity holding one free parameter of its own.
node_t build_node(int level) {
  static int const fan_out[] = {10, 10, 9};
  auto impl = std::make_unique<node_h>();
  impl->params.push_back(kestro::standins::free_parameter("p", 0.5, 0.0, 1.0));
  if (level < 3)
    for (int i = 0; i < fan_out[level]; ++i) impl->children.push_back(build_node(level + 1));
  return node_t(std::move(impl));
}

node_t& tree() {
  static node_t root = build_node(0);
  return root;
}

constexpr std::size_t tree_parameters = 1011;

std::vector<double>& plain_values() {
  static std::vector<double> values(tree_parameters, 0.5);
  return values;
}

void entity_parameters(benchmark::State& state) {
  auto& root = tree();
  for (auto _ : state) benchmark::DoNotOptimize(root.parameters());
}
void plain_parameters(benchmark::State& state) {
  auto const& values = plain_values();
  for (auto _ : state) {
    std::vector<double> copy(values);
    benchmark::DoNotOptimize(copy.data());
  }
}

void entity_num_of_parameters(benchmark::State& state) {
  auto& root = tree();
  for (auto _ : state) benchmark::DoNotOptimize(root.num_of_parameters());
}
void plain_num_of_parameters(benchmark::State& state) {
  auto const& values = plain_values();
  for (auto _ : state) {
    benchmark::DoNotOptimize(values.size());
    benchmark::ClobberMemory();
  }
}

void entity_shake(benchmark::State& state) {
  auto& root = tree();
  for (auto _ : state) root.shake();
}
void plain_shake(benchmark::State& state) {
  auto& values = plain_values();
  for (auto _ : state) {
    std::random_device device("default");
    std::mt19937 generator(device());
    for (auto& v : values) {
      std::mt19937 own(generator());
      v = std::uniform_real_distribution<double>(0.0, 1.0)(own);
    }
    benchmark::DoNotOptimize(values.data());
  }
}

/// -(-(... (p / 2) ...)) with 10 nodes in all.
parameter_t& deep_expression() {
  static parameter_t p = kestro::standins::free_parameter("p", 3.0, 0.0, 10.0);
  static parameter_t e = [] {
    parameter_t x = p / 2.0;
    for (int i = 1; i < 10; ++i) x = -x;
    return x;
  }();
  return e;
}

void entity_expression(benchmark::State& state) {
  auto& e = deep_expression();
  for (auto _ : state) benchmark::DoNotOptimize(e.impl->value());
}
void plain_expression(benchmark::State& state) {
  double p = 3.0;
  auto expression = [](double x) {
    double v = x / 2.0;
    for (int i = 1; i < 10; ++i) v = -v;
    return v;
  };
  for (auto _ : state) {
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(expression(p));
  }
}

/// An entity holding one node `b` at n places, `b` holding one node `c` at n
/// places (3 entities, 2n places): built over its n places, which gathers
/// the inherited parameters of everything below (each entity once).
void entity_fan_out(benchmark::State& state) {
  auto const n = static_cast<std::size_t>(state.range(0));
  auto c = std::make_unique<node_h>();
  c->params.push_back(kestro::standins::free_parameter("c", 0.5, 0.0, 1.0));
  auto b = std::make_unique<node_h>();
  b->children.assign(n, node_t(std::move(c)));
  node_t const shared(std::move(b));
  for (auto _ : state) {
    auto top = std::make_unique<node_h>();
    top->children.assign(n, shared);
    node_t root(std::move(top));
    benchmark::DoNotOptimize(root.impl.get());
  }
}
/// The same places as plain pointers: n copied into a new list, and the 2n
/// places below it looked up once each in a set of the entities met.
void plain_fan_out(benchmark::State& state) {
  auto const n = static_cast<std::size_t>(state.range(0));
  int c = 0;
  std::vector<int*> const b(n, &c);
  for (auto _ : state) {
    std::vector<std::vector<int*> const*> top(n, &b);
    std::unordered_set<void const*> met;
    for (auto const* place : top)
      if (met.insert(place).second)
        for (int* inner : *place) met.insert(inner);
    benchmark::DoNotOptimize(met.size());
  }
}

BENCHMARK(entity_fan_out)->Arg(1000)->Arg(4000)->Unit(benchmark::kMicrosecond);
BENCHMARK(plain_fan_out)->Arg(1000)->Arg(4000)->Unit(benchmark::kMicrosecond);

BENCHMARK(entity_parameters);
BENCHMARK(plain_parameters);
BENCHMARK(entity_num_of_parameters);
BENCHMARK(plain_num_of_parameters);
BENCHMARK(entity_shake);
BENCHMARK(plain_shake);
BENCHMARK(entity_expression);
BENCHMARK(plain_expression);

/// Console output, keeping each run's time per iteration for the ratios.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(std::vector<Run> const& runs) override {
    for (auto const& run : runs) times[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    for (char const* name : {"parameters", "num_of_parameters", "shake", "expression"}) {
      auto entity = times.find(std::string("entity_") + name);
      auto plain = times.find(std::string("plain_") + name);
      if (entity == times.end() || plain == times.end() || plain->second <= 0) continue;
      std::printf("ratio %-18s entity / plain = %8.1f\n", name, entity->second / plain->second);
    }
    for (char const* n : {"1000", "4000"}) {
      auto entity = times.find(std::string("entity_fan_out/") + n);
      auto plain = times.find(std::string("plain_fan_out/") + n);
      if (entity == times.end() || plain == times.end() || plain->second <= 0) continue;
      std::printf("ratio fan_out/%-13s entity / plain = %8.1f\n", n, entity->second / plain->second);
    }
    auto small = times.find("entity_fan_out/1000");
    auto large = times.find("entity_fan_out/4000");
    if (small != times.end() && large != times.end() && small->second > 0)
      std::printf("growth exponent of entity_fan_out, 1000 -> 4000 places: %.2f (1 is linear)\n",
                  std::log(large->second / small->second) / std::log(4.0));
  }

private:
  std::map<std::string, double> times;
};

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  (void)tree();
  (void)deep_expression();
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
