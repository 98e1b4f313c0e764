// Attaching a picture of nearly 20 MiB (a noise JPEG, which stays that large) through
// attach::ReadAsync: the reader thread decodes, scales and encodes it while the main loop
// keeps ticking; StallWatch keeps the longest gap between its ticks. BM_ReadOnTheMainLoop is
// the same read done where the main loop would wait for it, for comparison. The program ends
// with the figure and fails when the longest stall reaches 50 ms.
#include <benchmark/benchmark.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "attach/attachment.h"
#include "attach/reader.h"
#include "attach/user_content.h"
#include "main_loop.h"
#include "stall_watch.h"
#include "util/mainloop.h"

namespace {

constexpr double stallLimitSeconds = 0.050;
double longestStall = 0;

std::string noiseJpeg(int w, int h) {
    GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
    guchar* pixels = gdk_pixbuf_get_pixels(p);
    const int stride = gdk_pixbuf_get_rowstride(p);
    std::mt19937 random(11);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w * 3; ++x) pixels[y * stride + x] = static_cast<guchar>(random());
    }
    gchar* buffer = nullptr;
    gsize size = 0;
    gdk_pixbuf_save_to_buffer(p, &buffer, &size, "jpeg", nullptr, "quality", "100", nullptr);
    g_object_unref(p);
    std::string bytes(buffer ? buffer : "", buffer ? size : 0);
    g_free(buffer);
    return bytes;
}

// A noise JPEG of between 19 and 20 MiB, written once into a temporary folder.
const std::string& jpegPath() {
    static const std::string path = [] {
        const double target = 19.5 * 1024 * 1024;
        int w = 2800;
        int h = 2100;
        std::string bytes;
        for (int tries = 0; tries < 6; ++tries) {
            bytes = noiseJpeg(w, h);
            const double size = static_cast<double>(bytes.size());
            if (size >= 19.0 * 1024 * 1024 && size <= attach::MaxFileBytes) break;
            const double scale = std::sqrt(target / size);
            w = static_cast<int>(w * scale);
            h = static_cast<int>(h * scale);
        }
        std::string dir =
            (std::filesystem::temp_directory_path() / "velmora-bench-XXXXXX").string();
        if (!::mkdtemp(dir.data())) return std::string();
        const std::string file = dir + "/noise.jpg";
        std::ofstream(file, std::ios::binary) << bytes;
        std::printf("picture: %d x %d, %.2f MiB\n", w, h,
                    static_cast<double>(bytes.size()) / (1024.0 * 1024.0));
        return file;
    }();
    return path;
}

void BM_AttachThroughReadAsync(benchmark::State& state) {
    const std::string& path = jpegPath();
    double longest = 0;
    for (auto _ : state) {
        StallWatch watch;
        bool done = false;
        std::string error;
        int width = 0;
        attach::ReadAsync(path, [&](attach::ReadResult r) {
            done = true;
            if (r.Error) error = *r.Error;
            width = r.Value.Width;
        });
        if (!bench::RunLoopUntil([&] { return done; }, std::chrono::seconds(60))) {
            state.SkipWithError("the attachment did not arrive");
            break;
        }
        if (!error.empty() || width != attach::MaxSentSide) {
            state.SkipWithError(("the picture was not attached: " + error).c_str());
            break;
        }
        longest = std::max(longest, watch.LongestSeconds());
    }
    longestStall = std::max(longestStall, longest);
    state.counters["longest_stall_ms"] = longest * 1000;
}

void BM_ReadOnTheMainLoop(benchmark::State& state) {
    const std::string& path = jpegPath();
    for (auto _ : state) {
        attach::ReadResult r = attach::Read(path);
        if (r.Error) state.SkipWithError(r.Error->c_str());
        benchmark::DoNotOptimize(r.Value.DataUrl.data());
    }
}

// The user message of a query with ten such pictures (the most a query takes): the text part
// and ten data addresses written as JSON. Where the request is put together, this is what it
// costs.
void BM_BuildUserContentOfTenPictures(benchmark::State& state) {
    attach::ReadResult r = attach::Read(jpegPath());
    if (r.Error) {
        state.SkipWithError(r.Error->c_str());
        return;
    }
    const std::vector<attach::Attachment> ten(10, r.Value);
    size_t size = 0;
    for (auto _ : state) {
        attach::UserContent content = attach::BuildUserContent("What do these show?", ten);
        size = content.Parts.size();
        benchmark::DoNotOptimize(content.Parts.data());
    }
    state.counters["parts_MiB"] = static_cast<double>(size) / (1024.0 * 1024.0);
}

BENCHMARK(BM_BuildUserContentOfTenPictures)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AttachThroughReadAsync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ReadOnTheMainLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    util::SetMainThread();
    util::MainLoopInbox inbox;
    benchmark::Initialize(&argc, argv);
    if (jpegPath().empty()) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    attach::StopReading();
    inbox.Close();
    std::filesystem::remove_all(std::filesystem::path(jpegPath()).parent_path());
    std::printf("longest main-loop stall while attaching: %.1f ms (limit %.0f ms)\n",
                longestStall * 1000, stallLimitSeconds * 1000);
    return longestStall < stallLimitSeconds ? 0 : 1;
}
