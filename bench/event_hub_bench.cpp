// Event hub throughput: publish_event with no subscriber and with one draining subscriber,
// and the cost of a full-ring poll.
#include <benchmark/benchmark.h>

#include <string>

#include "command-core/events.h"

namespace {

using tarnwick::AgentEvent;

AgentEvent sample_event() {
    return AgentEvent::ShellExec{"Get-ChildItem -Recurse C:\\ProgramData\\Tarnwick\\logs"};
}

void BM_PublishNoSubscriber(benchmark::State& state) {
    auto hub = tarnwick::event_bus_new();
    const auto event = sample_event();
    for (auto _ : state) benchmark::DoNotOptimize(hub->publish_event(event));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublishNoSubscriber);

void BM_PublishOneSubscriber(benchmark::State& state) {
    auto hub = tarnwick::event_bus_new();
    auto rx = hub->subscribe_events();
    const auto event = sample_event();
    for (auto _ : state) {
        benchmark::DoNotOptimize(hub->publish_event(event));
        auto r = rx.try_recv();
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublishOneSubscriber);

void BM_EventsAfterFullRing(benchmark::State& state) {
    auto hub = tarnwick::event_bus_new();
    for (int i = 0; i < 300; ++i) hub->publish_event(sample_event());
    for (auto _ : state) benchmark::DoNotOptimize(hub->events_after(0));
    state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_EventsAfterFullRing);

}  // namespace
