// Parsing a reply into tagged blocks: a reply made of list markers nested thousands deep
// ("- - - ... x"). Each level is a list inside the item before, so every block sits at the
// deepest level yet shown; the parse should cost about what md4c's own does, whatever the
// depth. The argument is the reply's size in bytes.
#include <benchmark/benchmark.h>
#include <md4c.h>

#include <string>

#include "ui/markdown/markdown_render.h"

namespace {

std::string nestedList(size_t bytes) {
    std::string text;
    text.reserve(bytes + 1);
    while (text.size() + 2 < bytes) text += "- ";
    text += "x";
    return text;
}

void BM_ParseNestedList(benchmark::State& state) {
    const std::string text = nestedList(static_cast<size_t>(state.range(0)));
    size_t blocks = 0;
    for (auto _ : state) {
        std::vector<ui::markdown::Block> parsed = ui::markdown::Parse(text);
        blocks = parsed.size();
        benchmark::DoNotOptimize(parsed.data());
    }
    state.counters["blocks"] = static_cast<double>(blocks);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseNestedList)->Arg(10 * 1000)->Arg(100 * 1000)->Unit(benchmark::kMillisecond);

// md4c's own parse of the same text, with callbacks that do nothing: the floor.
void BM_Md4cAlone(benchmark::State& state) {
    const std::string text = nestedList(static_cast<size_t>(state.range(0)));
    MD_PARSER parser{};
    parser.flags = ui::markdown::ParserFlags();
    parser.enter_block = [](MD_BLOCKTYPE, void*, void*) { return 0; };
    parser.leave_block = [](MD_BLOCKTYPE, void*, void*) { return 0; };
    parser.enter_span = [](MD_SPANTYPE, void*, void*) { return 0; };
    parser.leave_span = [](MD_SPANTYPE, void*, void*) { return 0; };
    parser.text = [](MD_TEXTTYPE, const MD_CHAR*, MD_SIZE, void*) { return 0; };
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            md_parse(text.data(), static_cast<MD_SIZE>(text.size()), &parser, nullptr));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Md4cAlone)->Arg(10 * 1000)->Arg(100 * 1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
