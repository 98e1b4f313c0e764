// The longest main-loop stall while the settings dialog takes in the model list of a service
// that lists very many models. Run under an X server (bench/ui.cmake's run_bench_ui_models
// uses Xvfb).
//
// For each size the fake service on 127.0.0.1 answers GET /models with that many ids (in
// reverse order, so that sorting has work to do); a dialog opens against it and the main loop
// runs until the dim line under the rows reports the list, then a little longer for the
// layout and drawing that follow. A 10 ms timer ticks on the main loop throughout:
//   stall_ms  the longest gap between two ticks (the longest the window was frozen)
//   total_ms  from opening the dialog to the list being shown
#include <gtkmm.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "app/settings_record.h"
#include "fake_service.h"
#include "stall_watch.h"
#include "ui/settings_dialog.h"
#include "util/mainloop.h"

namespace {

using Clock = std::chrono::steady_clock;

// The shortest list answer for count ids ("m000000" ...), so that 480,000 fit the 8 MiB a
// model list may take.
std::string listAnswer(int count) {
    std::string body = R"({"object":"list","data":[)";
    body.reserve(static_cast<size_t>(count) * 18 + 64);
    char id[16];
    for (int i = count - 1; i >= 0; --i) {
        std::snprintf(id, sizeof id, "m%06d", i);
        body += R"({"id":")";
        body += id;
        body += i == 0 ? "\"}" : "\"},";
    }
    body += "]}";
    return body;
}

// Runs the main loop as the program does (blocking until something is due) until done holds.
bool runLoopUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto guard = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > guard) return false;
        g_main_context_iteration(nullptr, TRUE);
    }
    return true;
}

void runLoopFor(std::chrono::milliseconds d) {
    // A timer of its own, so that the loop wakes when d has passed even with nothing else due.
    const guint wake = g_timeout_add(
        10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    const auto end = Clock::now() + d;
    runLoopUntil([&] { return Clock::now() >= end; }, std::chrono::seconds(60));
    g_source_remove(wake);
}

}  // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "no display: run under xvfb-run\n");
        return 2;
    }
    Gtk::Main::init_gtkmm_internals();
    util::SetMainThread();
    util::MainLoopInbox inbox;

    int failures = 0;
    for (int count : {10000, 480000}) {
        testsupport::FakeService service;
        service.SetScript({.Status = 200,
                           .Chunks = {{listAnswer(count)}},
                           .ContentType = "application/json",
                           .Chunked = false});
        app::VelmoraSettings settings;
        settings.OpenAiBaseUrl = service.BaseUrl();
        settings.OpenAiModel = "m000042";

        runLoopFor(std::chrono::milliseconds(200));
        const auto start = Clock::now();
        StallWatch watch;
        ui::SettingsModal* modal = ui::NewSettingsModal(nullptr, settings, {});
        modal->dialog->show_all();
        const bool shown = runLoopUntil(
            [&] {
                const std::string note = modal->modelStatusLabel->get_text();
                return note.rfind("Showing", 0) == 0 || note.rfind("Could not", 0) == 0;
            },
            std::chrono::seconds(120));
        const double total = std::chrono::duration<double>(Clock::now() - start).count();
        runLoopFor(std::chrono::milliseconds(500));  // the layout and frames that follow
        const double stall = watch.LongestSeconds();
        const std::string note = modal->modelStatusLabel->get_text();
        std::printf("%7d models: longest stall %7.1f ms   list shown after %7.1f ms   \"%s\"\n",
                    count, stall * 1e3, total * 1e3, note.c_str());
        if (!shown || note.rfind("Showing", 0) != 0) ++failures;
        modal->dialog->hide();
        runLoopFor(std::chrono::milliseconds(100));
        ui::StopModelFetches();
    }
    return failures == 0 ? 0 : 1;
}
