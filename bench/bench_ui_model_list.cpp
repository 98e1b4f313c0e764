// The longest main-loop stall while the settings dialog opens and takes in the model list of a
// service that lists very many models. Run under an X server (bench/ui.cmake's
// run_bench_ui_models uses Xvfb).
//
// For each size the fake service on 127.0.0.1 answers GET /models with that many ids (in
// reverse order, so that sorting has work to do), but holds its answer back until the dialog
// is on screen, so that the two steps are measured apart. A 10 ms timer ticks on the main loop
// throughout, and each step reports the longest gap between two ticks (the longest the window
// was frozen):
//   build   NewSettingsModal itself (the dialog's widgets), then showing it until its first
//           frame has been drawn and the loop is quiet again
//   list    from the answer's release until the dim line reports the list, then a little
//           longer for the layout and drawing that follow
// The first size opens the first dialog of the process: with no window shown before it, GTK
// reads its theme and fonts then; with --after-window a plain window with a label (as the main
// window is in the program) is on screen first, so that only the dialog's own cost remains. The
// second size opens another dialog, as a user who opens the dialog again does.
#include <gtkmm.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "app/settings_record.h"
#include "fake_service.h"
#include "main_loop.h"
#include "stall_watch.h"
#include "ui/settings_dialog.h"
#include "util/mainloop.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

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

}  // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "no display: run under xvfb-run\n");
        return 2;
    }
    Gtk::Main::init_gtkmm_internals();
    util::SetMainThread();
    util::MainLoopInbox inbox;

    // Built only when asked for: building any window reads the theme.
    std::unique_ptr<Gtk::Window> mainWindow;
    const bool afterWindow = argc > 1 && std::string(argv[1]) == "--after-window";
    if (afterWindow) {
        mainWindow = std::make_unique<Gtk::Window>();
        mainWindow->set_default_size(200, 500);
        mainWindow->add(*Gtk::manage(new Gtk::Label("Velmora")));
        mainWindow->show_all();
        bench::RunLoopUntil([&] { return mainWindow->get_mapped(); }, std::chrono::seconds(10));
    }
    std::printf("%s\n", afterWindow ? "A window shown before the first dialog:"
                                    : "The first dialog is the first window of the process:");

    int failures = 0;
    for (int count : {10000, 480000}) {
        testsupport::FakeService service;
        testsupport::Script answer{.Status = 200,
                                   .Chunks = {{listAnswer(count)}},
                                   .ContentType = "application/json",
                                   .Chunked = false};
        answer.Chunks[0].WaitForRelease = true;
        service.SetScript(answer);
        app::VelmoraSettings settings;
        settings.OpenAiBaseUrl = service.BaseUrl();
        settings.OpenAiModel = "m000042";

        bench::RunLoopFor(std::chrono::milliseconds(200));
        // The dialog's widgets, and its first frame.
        double buildStall = 0, newMs = 0, firstFrameMs = 0;
        ui::SettingsModal* modal = nullptr;
        {
            StallWatch watch;
            const auto start = Clock::now();
            modal = ui::NewSettingsModal(nullptr, settings, {});
            newMs = msSince(start);
            bool drawn = false;
            modal->dialog->signal_draw().connect(
                [&drawn](const Cairo::RefPtr<Cairo::Context>&) {
                    drawn = true;
                    return false;
                },
                true);
            modal->dialog->show_all();
            bench::RunLoopUntil([&] { return drawn; }, std::chrono::seconds(60));
            firstFrameMs = msSince(start);
            bench::RunLoopFor(std::chrono::milliseconds(300));
            buildStall = watch.LongestSeconds() * 1e3;
        }
        // The list, from its answer's release.
        double listStall = 0, listMs = 0;
        bool shown = false;
        {
            StallWatch watch;
            const auto start = Clock::now();
            service.Release();
            shown = bench::RunLoopUntil(
                [&] {
                    const std::string note = modal->modelStatusLabel->get_text();
                    return note.rfind("Showing", 0) == 0 || note.rfind("Could not", 0) == 0;
                },
                std::chrono::seconds(120));
            listMs = msSince(start);
            bench::RunLoopFor(std::chrono::milliseconds(500));  // the layout and frames that follow
            listStall = watch.LongestSeconds() * 1e3;
        }
        const std::string note = modal->modelStatusLabel->get_text();
        std::printf(
            "%7d models: build: longest stall %6.1f ms (NewSettingsModal %5.1f ms, first frame "
            "after %6.1f ms)   list: longest stall %6.1f ms (shown after %6.1f ms)   \"%s\"\n",
            count, buildStall, newMs, firstFrameMs, listStall, listMs, note.c_str());
        if (!shown || note.rfind("Showing", 0) != 0) ++failures;
        modal->dialog->hide();
        bench::RunLoopFor(std::chrono::milliseconds(100));
        ui::StopModelFetches();
    }
    return failures == 0 ? 0 : 1;
}
