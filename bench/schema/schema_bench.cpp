/*
 * Times four schema operations: building the whole text table, generating one document, naming
 * every 16-bit id and dispatching over the listed ids. The last two make a full sweep in each
 * iteration, so their reported time is for the sweep, not for one lookup.
 */
#include <benchmark/benchmark.h>

#include "core/schema/json_schema.hpp"
#include "core/schema/schema_registry.hpp"
#include "core/schema/type_ids.hpp"
#include "core/schema/visit_type_id.hpp"

namespace {

using namespace kivo::core;

// The whole table, as the first recording start pays for it.
void BM_BuildSchemaTexts(benchmark::State& state) {
  for (auto _ : state) {
    auto texts = schema_registry::build_schema_texts();
    benchmark::DoNotOptimize(texts);
  }
}
BENCHMARK(BM_BuildSchemaTexts)->Unit(benchmark::kMillisecond);

// One of the largest documents.
void BM_SchemaForImuData(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = json_schema::schema_for_type_id(schema::type_id::kImuData);
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_SchemaForImuData)->Unit(benchmark::kMicrosecond);

void BM_TypeNameOfAllIds(benchmark::State& state) {
  for (auto _ : state) {
    // The counter is 32 bits wide because a 16-bit one would wrap from 0xFFFF to 0 and the loop
    // would never end.
    for (std::uint32_t id = 0; id <= 0xFFFF; ++id) {
      benchmark::DoNotOptimize(schemas::type_name_of(static_cast<schema::SchemaTypeId>(id)));
    }
  }
}
BENCHMARK(BM_TypeNameOfAllIds);

void BM_VisitTypeId(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto id : schema::ALL_SCHEMA_TYPE_IDS) {
      benchmark::DoNotOptimize(schema::visit_type_id(
          id, []<class T>(std::type_identity<T>) { return schema::PayloadTraits<T>::group; }));
    }
  }
}
BENCHMARK(BM_VisitTypeId);

}  // namespace
