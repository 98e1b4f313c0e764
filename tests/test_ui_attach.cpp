// Files attached to a query on the agent page, with the real shell and real widgets on the
// test's X display, the real completion worker, a scripted service on 127.0.0.1, a real SQLite
// store and real files in temporary folders: the Attach button's file chooser, a drop and
// Ctrl+V; what the request carries; the bubble's thumbnails and the private copy a click opens;
// what comes back from the store and goes with the history; the export's folder; and hostile
// files refused one line each with nothing else touched.
#include <gtest/gtest.h>
#include <gtkmm.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agents/agents.h"
#include "app/settings_record.h"
#include "attach/attachment.h"
#include "attach/text_file.h"
#include "completion/completion.h"
#include "fake_service.h"
#include "pdf_file.h"
#include "status_text.h"
#include "store/conversation_store.h"
#include "temp_dir.h"
#include "ui/agent_page.h"
#include "ui/chat_entry.h"
#include "ui/chat_list.h"
#include "ui/conversation_history.h"
#include "ui/conversation_keeper.h"
#include "ui/open_uri.h"
#include "ui/shell.h"
#include "util/log.h"
#include "util/mainloop.h"

// Last: the X11 headers it pulls in define macros (Status) that clash with the program's names.
#include "gui_test.h"

using namespace testsupport;
using completion::Chat;
using Json = nlohmann::json;

namespace {

constexpr const char* kApiKey = "sk-attach-test";
constexpr int kWaitMs = 20000;

store::ConversationStore* theStore = nullptr;
std::vector<std::unique_ptr<agents::Agent>> keptAgents;

constexpr const char* kChatPage = R"([
    {"type":"chathistory"},
    {"type":"chatentry"},
    {"type":"button","title":"Send","action":"submit"}])";

agents::Agent* NewAgent(const std::string& id) {
    const std::string json =
        R"({"name":"Ada","globalID":")" + id + R"(","enabled":true,"widgets":)" + kChatPage + "}";
    std::unique_ptr<agents::Agent> agent = agents::DecodeAgentFile("/agents/" + id + ".json", json);
    if (!agent) return nullptr;
    keptAgents.push_back(std::move(agent));
    return keptAgents.back().get();
}

ui::Shell& TheShell() {
    return *ui::TheShell();
}

ui::PrimaryWidgets& PrimaryOf(agents::Agent* agent) {
    return TheShell().agentPage.PrimaryWidgets[agent->Definition().GlobalID];
}

std::string TextOf(Gtk::TextView& view) {
    auto buffer = view.get_buffer();
    return buffer->get_text(buffer->begin(), buffer->end(), true);
}

void Click(Gtk::Widget& widget) {
    int x = 0, y = 0;
    ASSERT_TRUE(ScreenCenter(widget, x, y));
    ClickAt(x, y, 1);
}

bool DrainWorker() {
    auto done = std::make_shared<std::atomic<bool>>(false);
    Chat marker;
    marker.From = "user";
    marker.IsEnd = true;
    completion::RequestCompletion(marker, completion::ChatHistory{}, [done](const Chat& reply) {
        if (reply.IsEnd) done->store(true);
    });
    return PumpUntil([&] { return done->load(); }, kWaitMs);
}

// ---- files made by the test ----

std::string PngOf(int w, int h, guint8 red) {
    auto pixbuf = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, false, 8, w, h);
    pixbuf->fill((guint32(red) << 24) | 0x4080ff);
    gchar* buffer = nullptr;
    gsize size = 0;
    EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf->gobj(), &buffer, &size, "png", nullptr, nullptr));
    std::string bytes(buffer, size);
    g_free(buffer);
    return bytes;
}

std::string DataUrlOf(const std::string& mime, const std::string& bytes) {
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string url = "data:" + mime + ";base64," + encoded;
    g_free(encoded);
    return url;
}

std::string NoticeText() {
    return StatusText(TheShell().noticeStatus);
}

std::vector<std::string> NamesOf(const ui::PrimaryWidgets& primary) {
    std::vector<std::string> names;
    for (const attach::Attachment& a : primary.Attachments.Items()) names.push_back(a.Name);
    return names;
}

// The chip labels above the query box, in order.
std::vector<std::string> ChipTexts(ui::ChatEntry* entry) {
    std::vector<std::string> texts;
    for (Gtk::Widget* child : entry->chips.get_children()) {
        auto* flowChild = dynamic_cast<Gtk::FlowBoxChild*>(child);
        auto* chip = flowChild ? dynamic_cast<Gtk::Box*>(flowChild->get_child()) : nullptr;
        if (!chip) continue;
        for (Gtk::Widget* part : chip->get_children()) {
            if (auto* label = dynamic_cast<Gtk::Label*>(part)) texts.push_back(label->get_text());
        }
    }
    return texts;
}

// The content of the request's last message: [text, picture urls...] (a plain string gives
// just the text).
std::vector<std::string> LastContent(const RecordedRequest& request, size_t fromEnd = 0) {
    std::vector<std::string> out;
    Json body = Json::parse(request.Body, nullptr, false);
    if (!body.is_object() || !body["messages"].is_array()) return out;
    const Json& messages = body["messages"];
    if (messages.size() <= fromEnd) return out;
    const Json& content = messages[messages.size() - 1 - fromEnd]["content"];
    if (content.is_string()) return {content.get<std::string>()};
    for (const Json& part : content) {
        if (part.value("type", "") == "text") out.push_back(part.value("text", ""));
        if (part.value("type", "") == "image_url")
            out.push_back(part["image_url"].value("url", ""));
    }
    return out;
}

// A clipboard offer of given types with given bytes, as another program would make it.
void OfferOnClipboard(const std::string& type, const std::string& bytes) {
    auto clipboard = Gtk::Clipboard::get();
    std::vector<Gtk::TargetEntry> targets = {Gtk::TargetEntry(type)};
    clipboard->set(
        targets,
        [type, bytes](Gtk::SelectionData& data, guint) {
            data.set(type, 8, reinterpret_cast<const guint8*>(bytes.data()),
                     static_cast<int>(bytes.size()));
        },
        [] {});
}

class AttachTest : public ::testing::Test {
  protected:
    void SetUp() override {
        service = std::make_unique<FakeService>();
        completion::SetBaseUrl(service->BaseUrl());
        service->SetScript(StreamScript({"Seen", " it"}));
        ui::ShowNotice("", false);
    }
    void TearDown() override {
        service->Release();
        EXPECT_TRUE(DrainWorker());
        service.reset();
        ui::SetUriOpener(nullptr);
        TheShell().SwitchPanel(nullptr);
        Settle();
    }

    agents::Agent* OpenNew(const std::string& id) {
        agents::Agent* agent = NewAgent(id);
        EXPECT_NE(agent, nullptr);
        if (!agent) return nullptr;
        TheShell().OpenAgent(agent);
        Settle();
        return agent;
    }

    // Waits until the page has read every file handed to it.
    static bool ReadsDone(agents::Agent* agent) {
        return PumpUntil([&] { return PrimaryOf(agent).Reading.empty(); }, kWaitMs);
    }

    static void WaitWritten() {
        EXPECT_TRUE(PumpUntil([&] { return !TheShell().conversations.WritesPending(); }, kWaitMs));
    }

    std::unique_ptr<FakeService> service;
};

// The Attach button's file chooser takes several files; they go with the query: the text
// file and the PDF as fenced blocks after the query, the picture as its data address. The
// bubble shows the query as typed with a thumbnail and chips; a click on the thumbnail opens
// a private copy. The query box keeps the query and its files until the reply begins.
TEST_F(AttachTest, TheButtonsFileChooserAttachesFilesThatTheQueryCarries) {
    TempDir dir;
    WriteFile(dir / "notes.txt", "hello notes\n");
    testsupport::WritePdf(dir / "paper.pdf", {"pdf words here"});
    const std::string png = PngOf(40, 30, 0x20);
    WriteFile(dir / "pic.png", png);

    agents::Agent* agent = OpenNew("attach-button");
    ASSERT_NE(agent, nullptr);
    ui::PrimaryWidgets& primary = PrimaryOf(agent);
    ui::ChatEntry* entry = primary.ChatEntry;
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->attachButton.get_accessible()->get_name(), "Attach files");
    ASSERT_TRUE(entry->attachButton.get_mapped());

    Click(entry->attachButton);
    ui::AgentPage& page = TheShell().agentPage;
    ASSERT_TRUE(PumpUntil([&] { return page.FileChooser && page.FileChooser->get_visible(); }));
    Gtk::FileChooserDialog& chooser = *page.FileChooser;
    EXPECT_TRUE(chooser.get_select_multiple());
    chooser.set_current_folder(dir.path());
    // The folder is read a while after it is set: everything in it is selected once it shows.
    ASSERT_TRUE(PumpUntil(
        [&] {
            chooser.select_all();
            return chooser.get_filenames().size() == 3;
        },
        kWaitMs))
        << chooser.get_filenames().size();
    Gtk::Widget* attachResponse = chooser.get_widget_for_response(Gtk::RESPONSE_ACCEPT);
    ASSERT_NE(attachResponse, nullptr);
    Click(*attachResponse);
    ASSERT_TRUE(PumpUntil([&] { return !page.FileChooser; }, kWaitMs));
    ASSERT_TRUE(PumpUntil([&] { return primary.Attachments.Count() == 3; }, kWaitMs))
        << NoticeText();
    Settle();
    EXPECT_EQ(NamesOf(primary), (std::vector<std::string>{"notes.txt", "paper.pdf", "pic.png"}));
    ASSERT_EQ(entry->ChipCount(), 3u);
    EXPECT_EQ(entry->chipButtons[2]->get_accessible()->get_name(), "Remove pic.png");
    EXPECT_TRUE(entry->chips.get_mapped());
    EXPECT_EQ(ChipTexts(entry)[0], "notes.txt · 12 B");
    // Typing goes on in the query box once the chooser is gone.
    EXPECT_TRUE(entry->ChatEntryItem->textView.is_focus());

    // Sent: the reply waits until released, so the box can be looked at meanwhile.
    Script gated = StreamScript({"Seen", " it"});
    gated.Chunks[0].WaitForRelease = true;
    service->PushScript(gated);
    entry->AddToLatestQuery("Describe these");
    PressKey(entry->ChatEntryItem->textView, GDK_KEY_Return);
    ASSERT_TRUE(service->WaitForRequests(1, std::chrono::milliseconds(kWaitMs)));
    const std::vector<std::string> content = LastContent(service->Requests()[0]);
    ASSERT_EQ(content.size(), 2u);
    const std::string pdfText = primary.Attachments.Items()[1].Text;
    EXPECT_NE(pdfText.find("pdf words here"), std::string::npos) << pdfText;
    EXPECT_EQ(content[0],
              "Describe these\n\n" +
                  attach::FencedBlock("notes.txt", "", attach::LanguageFor("notes.txt"),
                                      "hello notes\n") +
                  "\n\n" + attach::FencedBlock("paper.pdf", "PDF, 1 page, text only", "", pdfText) +
                  "\n\nAttached picture: pic.png");
    EXPECT_NE(content[0].find("File: notes.txt"), std::string::npos);
    EXPECT_NE(content[0].find("hello notes\n"), std::string::npos);
    EXPECT_EQ(content[1], DataUrlOf("image/png", png));
    Settle();
    EXPECT_EQ(entry->LatestQuery(), "Describe these") << "kept until the reply begins";
    EXPECT_EQ(primary.Attachments.Count(), 3u);

    service->Release();
    ASSERT_TRUE(PumpUntil([&] { return !primary.ReplyPending; }, kWaitMs));
    Settle();
    EXPECT_EQ(entry->LatestQuery(), "");
    EXPECT_EQ(primary.Attachments.Count(), 0u);
    EXPECT_EQ(entry->ChipCount(), 0u);
    EXPECT_FALSE(entry->chips.get_visible());

    // The bubble: the query as typed, a thumbnail of the picture and chips of the other files.
    ASSERT_GE(primary.ChatList->ChatItems.size(), 2u);
    ui::ChatItem& bubble = *primary.ChatList->ChatItems[0];
    EXPECT_EQ(TextOf(bubble.textView), "Describe these");
    ASSERT_EQ(bubble.attachments.Thumbnails().size(), 1u);
    EXPECT_TRUE(bubble.attachments.box.get_mapped());
    EXPECT_EQ(bubble.attachments.box.get_children().size(), 3u);

    // A click opens a private copy with the desktop's viewer.
    std::string opened;
    ui::SetUriOpener([&](Gtk::Window*, const std::string& uri) -> util::Error {
        opened = uri;
        return std::nullopt;
    });
    Click(*bubble.attachments.Thumbnails()[0]);
    ASSERT_TRUE(PumpUntil([&] { return !opened.empty(); }));
    gchar* path = g_filename_from_uri(opened.c_str(), nullptr, nullptr);
    ASSERT_NE(path, nullptr);
    const std::string copy = path;
    g_free(path);
    EXPECT_EQ(ReadAll(copy), png);
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string folder = std::filesystem::path(copy).parent_path().parent_path().string();
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A drop of a file list and Ctrl+V of a picture or of a copied file list attach; Ctrl+V of
// text pastes it. Backspace in an empty box takes the last file off, a chip's button any file.
TEST_F(AttachTest, DropsAndPastesAttachAndTextIsPastedAsText) {
    TempDir dir;
    WriteFile(dir / "dropped.txt", "dropped text\n");
    const std::string droppedPng = PngOf(20, 20, 0x90);
    WriteFile(dir / "dropped.png", droppedPng);
    WriteFile(dir / "copied.md", "# copied\n");

    agents::Agent* agent = OpenNew("attach-drop");
    ASSERT_NE(agent, nullptr);
    ui::PrimaryWidgets& primary = PrimaryOf(agent);
    ui::ChatEntry* entry = primary.ChatEntry;
    ASSERT_NE(entry, nullptr);

    // A drag source in a window of its own: a real drag with the pointer, onto the query box.
    Gtk::Window source;
    source.set_default_size(120, 60);
    source.move(900, 40);
    Gtk::EventBox handle;
    Gtk::Label label("drag me");
    handle.add(label);
    source.add(handle);
    handle.drag_source_set({Gtk::TargetEntry("text/uri-list")}, Gdk::BUTTON1_MASK,
                           Gdk::ACTION_COPY);
    handle.signal_drag_data_get().connect(
        [&](const Glib::RefPtr<Gdk::DragContext>&, Gtk::SelectionData& data, guint, guint) {
            data.set_uris({ui::FileUri(dir / "dropped.txt"), ui::FileUri(dir / "dropped.png"),
                           "https://example.com/remote.txt"});
        });
    ASSERT_TRUE(ShowAndWait(source));
    int fromX = 0, fromY = 0, toX = 0, toY = 0;
    ASSERT_TRUE(ScreenCenter(handle, fromX, fromY));
    ASSERT_TRUE(ScreenCenter(entry->ChatEntryItem->textView, toX, toY));
    MovePointer(fromX, fromY);
    Settle(30);
    XTestFakeButtonEvent(XDisplay(), 1, 1, 0);
    XSync(XDisplay(), 0);
    Settle(30);
    for (int step = 1; step <= 20; ++step) {
        MovePointer(fromX + (toX - fromX) * step / 20, fromY + (toY - fromY) * step / 20);
        Settle(20);
    }
    XTestFakeButtonEvent(XDisplay(), 1, 0, 0);
    XSync(XDisplay(), 0);
    ASSERT_TRUE(PumpUntil([&] { return primary.Attachments.Count() == 2; }, kWaitMs))
        << NoticeText();
    ASSERT_TRUE(ReadsDone(agent));
    EXPECT_EQ(NamesOf(primary), (std::vector<std::string>{"dropped.txt", "dropped.png"}));
    EXPECT_EQ(NoticeText(),
              "⚠ Cannot attach https://example.com/remote.txt: only files on this computer can "
              "be attached.");
    EXPECT_EQ(entry->LatestQuery(), "") << "the list is not pasted as text";
    source.hide();

    // Ctrl+V of a picture (as an image editor offers it), and of a copied file list.
    Gtk::TextView& box = entry->ChatEntryItem->textView;
    box.grab_focus();
    const std::string pasted = PngOf(16, 12, 0xc0);
    OfferOnClipboard("image/png", pasted);
    PressKey(box, GDK_KEY_v, GDK_CONTROL_MASK);
    ASSERT_TRUE(PumpUntil([&] { return primary.Attachments.Count() == 3; }, kWaitMs))
        << NoticeText();
    EXPECT_EQ(primary.Attachments.Items()[2].DataUrl, DataUrlOf("image/png", pasted));
    EXPECT_EQ(primary.Attachments.Items()[2].Name, "pasted-picture-1.png");
    OfferOnClipboard("text/uri-list", ui::FileUri(dir / "copied.md") + "\r\n");
    PressKey(box, GDK_KEY_v, GDK_CONTROL_MASK);
    ASSERT_TRUE(PumpUntil([&] { return primary.Attachments.Count() == 4; }, kWaitMs))
        << NoticeText();
    EXPECT_EQ(primary.Attachments.Items()[3].Text, "# copied\n");
    EXPECT_EQ(entry->LatestQuery(), "");

    // Text is pasted as text.
    Gtk::Clipboard::get()->set_text("plain words");
    PressKey(box, GDK_KEY_v, GDK_CONTROL_MASK);
    ASSERT_TRUE(PumpUntil([&] { return entry->LatestQuery() == "plain words"; }, kWaitMs))
        << entry->LatestQuery();
    EXPECT_EQ(primary.Attachments.Count(), 4u);

    // Backspace deletes text first, then, in an empty box, the last file.
    entry->ClearEntry();
    PressKey(box, GDK_KEY_BackSpace);
    Settle();
    EXPECT_EQ(NamesOf(primary),
              (std::vector<std::string>{"dropped.txt", "dropped.png", "pasted-picture-1.png"}));
    EXPECT_EQ(entry->ChipCount(), 3u);
    Click(*entry->chipButtons[0]);
    ASSERT_TRUE(PumpUntil([&] { return primary.Attachments.Count() == 2; }));
    Settle();
    EXPECT_EQ(NamesOf(primary), (std::vector<std::string>{"dropped.png", "pasted-picture-1.png"}));
    EXPECT_EQ(entry->ChipCount(), 2u);

    // Ctrl+Shift+A on the page opens the chooser.
    PressKey(TheShell().window.window, GDK_KEY_A,
             GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK));
    ui::AgentPage& page = TheShell().agentPage;
    ASSERT_TRUE(PumpUntil([&] { return page.FileChooser && page.FileChooser->get_visible(); }));
    page.FileChooser->response(Gtk::RESPONSE_CANCEL);
    ASSERT_TRUE(PumpUntil([&] { return !page.FileChooser; }));
    EXPECT_EQ(primary.Attachments.Count(), 2u);
}

// Each hostile file gets its line in the status row; the files attached before stay as they
// were, and a query can still be sent with them.
TEST_F(AttachTest, HostileFilesEachGetTheirLineAndNothingElseChanges) {
    TempDir dir;
    std::vector<std::string> ten;
    for (int i = 0; i < 10; ++i) {
        const std::string name = "file" + std::to_string(i) + ".txt";
        WriteFile(dir / name, "file number " + std::to_string(i) + "\n");
        ten.push_back(dir / name);
    }
    WriteFile(dir / "eleventh.txt", "one too many\n");
    WriteFile(dir / "big.txt", std::string(600 * 1024, 'x'));
    WriteFile(dir / "fake.png", std::string("PK\x03\x04", 4) + std::string(100, '\0'));

    agents::Agent* agent = OpenNew("attach-hostile");
    ASSERT_NE(agent, nullptr);
    ui::PrimaryWidgets& primary = PrimaryOf(agent);
    ui::AgentPage& page = TheShell().agentPage;
    page.AttachFiles(agent, ten);
    ASSERT_TRUE(ReadsDone(agent));
    ASSERT_EQ(primary.Attachments.Count(), 10u);
    const std::vector<std::string> before = NamesOf(primary);
    primary.ChatEntry->AddToLatestQuery("typed so far");

    struct Case {
        const char* file;
        std::string line;
    } cases[] = {
        {"eleventh.txt", "⚠ Cannot attach eleventh.txt: a query takes at most 10 files."},
        {"big.txt",
         "⚠ Cannot attach big.txt: the text file is 600 KiB, more than the 512 KiB a text "
         "file may have."},
        {"fake.png",
         "⚠ Cannot attach fake.png: it is a zip archive, not a text file, a PDF or a picture."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ui::ShowNotice("", false);
        page.AttachFiles(agent, {dir / c.file});
        ASSERT_TRUE(ReadsDone(agent));
        EXPECT_TRUE(PumpUntil([&] { return NoticeText() == c.line; })) << NoticeText();
        EXPECT_EQ(NamesOf(primary), before);
        EXPECT_EQ(primary.ChatEntry->ChipCount(), 10u);
        EXPECT_EQ(primary.ChatEntry->LatestQuery(), "typed so far");
    }
    // The query goes with its ten files.
    PressKey(primary.ChatEntry->ChatEntryItem->textView, GDK_KEY_Return);
    ASSERT_TRUE(service->WaitForRequests(1, std::chrono::milliseconds(kWaitMs)));
    const std::vector<std::string> content = LastContent(service->Requests()[0]);
    ASSERT_EQ(content.size(), 1u);
    for (int i = 0; i < 10; ++i)
        EXPECT_NE(content[0].find("file number " + std::to_string(i) + "\n"), std::string::npos);
    EXPECT_TRUE(content[0].starts_with("typed so far\n\nFile: file0.txt"));
}

// A service that refuses pictures answers with its error: the query and its files stay in
// the box, to be sent again.
TEST_F(AttachTest, ARefusedQueryKeepsItsFilesInTheBox) {
    TempDir dir;
    WriteFile(dir / "pic.png", PngOf(10, 10, 0x33));
    agents::Agent* agent = OpenNew("attach-refused");
    ASSERT_NE(agent, nullptr);
    ui::PrimaryWidgets& primary = PrimaryOf(agent);
    TheShell().agentPage.AttachFiles(agent, {dir / "pic.png"});
    ASSERT_TRUE(ReadsDone(agent));
    ASSERT_EQ(primary.Attachments.Count(), 1u);
    service->PushScript({.Status = 400,
                         .Chunks = {{ErrorObject("this model does not take images")}},
                         .ContentType = "application/json",
                         .Chunked = false});
    primary.ChatEntry->AddToLatestQuery("What is it?");
    PressKey(primary.ChatEntry->ChatEntryItem->textView, GDK_KEY_Return);
    ASSERT_TRUE(PumpUntil([&] { return !primary.ReplyPending; }, kWaitMs));
    Settle();
    const std::vector<Chat> chats = agent->Chats();
    ASSERT_EQ(chats.size(), 2u) << StatusText(TheShell().activityStatus) << " | "
                                << primary.ChatEntry->LatestQuery() << " | "
                                << primary.Reading.size() << " focus "
                                << primary.ChatEntry->ChatEntryItem->textView.has_focus();
    EXPECT_EQ(chats[1].From, "system");
    EXPECT_NE(chats[1].FullText.find("this model does not take images"), std::string::npos);
    EXPECT_EQ(primary.ChatEntry->LatestQuery(), "What is it?");
    EXPECT_EQ(primary.Attachments.Count(), 1u);
    EXPECT_EQ(primary.ChatEntry->ChipCount(), 1u);

    // Sent again, it carries them again; this time the reply comes and the box empties.
    PressKey(primary.ChatEntry->ChatEntryItem->textView, GDK_KEY_Return);
    ASSERT_TRUE(service->WaitForRequests(2, std::chrono::milliseconds(kWaitMs)));
    EXPECT_EQ(LastContent(service->Requests()[1]).size(), 2u);
    ASSERT_TRUE(PumpUntil([&] { return !primary.ReplyPending; }, kWaitMs));
    Settle();
    EXPECT_EQ(primary.ChatEntry->LatestQuery(), "");
    EXPECT_EQ(primary.Attachments.Count(), 0u);
}

// Kept with the conversation: the files come back from the store with the conversation (the
// thumbnail shows again), the next query carries the picture in its history, and the export
// writes the files into a folder beside the Markdown, linked from it.
TEST_F(AttachTest, FilesComeBackFromTheStoreGoWithTheHistoryAndAreExported) {
    TempDir dir;
    const std::string png = PngOf(24, 24, 0x55);
    WriteFile(dir / "shot.png", png);
    WriteFile(dir / "notes.txt", "kept notes\n");
    const std::string id = "attach-kept";
    {
        agents::Agent* agent = OpenNew(id);
        ASSERT_NE(agent, nullptr);
        ui::PrimaryWidgets& primary = PrimaryOf(agent);
        TheShell().agentPage.AttachFiles(agent, {dir / "shot.png", dir / "notes.txt"});
        ASSERT_TRUE(ReadsDone(agent));
        ASSERT_EQ(primary.Attachments.Count(), 2u);
        primary.ChatEntry->AddToLatestQuery("Keep this");
        PressKey(primary.ChatEntry->ChatEntryItem->textView, GDK_KEY_Return);
        ASSERT_TRUE(PumpUntil([&] { return !primary.ReplyPending; }, kWaitMs));
        TheShell().conversations.FlushAll();
        WaitWritten();
        TheShell().SwitchPanel(nullptr);
        // The program ends: its page and conversation go with it.
        TheShell().agentPage.ForgetAgent(agent);
        WaitWritten();
        Settle();
    }
    // One copy per file in the store, whichever entries name it.
    {
        const std::optional<int64_t> latest = theStore->LatestConversation(id).id;
        ASSERT_TRUE(latest);
        store::EntriesResult loaded = theStore->LoadEntries(*latest);
        ASSERT_FALSE(loaded.error);
        ASSERT_EQ(loaded.chats.size(), 2u);
        ASSERT_TRUE(loaded.chats[0].Attachments);
        ASSERT_EQ(loaded.chats[0].Attachments->size(), 2u);
        const attach::Attachment& shot = loaded.chats[0].Attachments->at(0);
        EXPECT_EQ(shot.Name, "shot.png");
        EXPECT_EQ(shot.Bytes, png);
        EXPECT_EQ(shot.DataUrl, DataUrlOf("image/png", png));
        EXPECT_FALSE(shot.Thumbnail.empty());
        EXPECT_EQ(loaded.chats[0].Attachments->at(1).Text, "kept notes\n");
        EXPECT_EQ(loaded.chats[0].UserText, "Keep this");
    }

    // A new agent of the same ID (the program started again) takes the conversation up.
    agents::Agent* again = OpenNew(id);
    ASSERT_NE(again, nullptr);
    ui::PrimaryWidgets& primary = PrimaryOf(again);
    ASSERT_GE(primary.ChatList->ChatItems.size(), 2u);
    ui::ChatItem& bubble = *primary.ChatList->ChatItems[0];
    EXPECT_EQ(TextOf(bubble.textView), "Keep this");
    ASSERT_EQ(bubble.attachments.Thumbnails().size(), 1u);
    EXPECT_TRUE(bubble.attachments.box.get_mapped());

    const size_t before = service->RequestCount();
    primary.ChatEntry->AddToLatestQuery("And now?");
    PressKey(primary.ChatEntry->ChatEntryItem->textView, GDK_KEY_Return);
    ASSERT_TRUE(service->WaitForRequests(before + 1, std::chrono::milliseconds(kWaitMs)));
    ASSERT_TRUE(PumpUntil([&] { return !primary.ReplyPending; }, kWaitMs));
    const RecordedRequest request = service->Requests()[before];
    EXPECT_EQ(LastContent(request), (std::vector<std::string>{"And now?"}));
    const std::vector<std::string> history = LastContent(request, 2);
    ASSERT_EQ(history.size(), 2u);
    EXPECT_NE(history[0].find("File: notes.txt"), std::string::npos);
    EXPECT_EQ(history[1], DataUrlOf("image/png", png));

    // The export: Markdown beside a folder of the same name holding the files it links.
    TempDir exports;
    ui::ConversationHistory& historyList = TheShell().History();
    historyList.Open(TheShell().conversationBar.history, again);
    Settle();
    historyList.popover.popdown();
    const std::optional<int64_t> current = TheShell().conversations.Current(again);
    ASSERT_TRUE(current);
    const std::string target = exports / "kept.md";
    ASSERT_FALSE(historyList.ExportTo(*current, target));
    const std::string markdown = ReadAll(target);
    EXPECT_NE(markdown.find("## You\n\nKeep this\n\n![shot.png](<kept/shot.png>)\n"
                            "[notes.txt](<kept/notes.txt>)\n"),
              std::string::npos)
        << markdown;
    EXPECT_EQ(ReadAll(exports / "kept/shot.png"), png);
    EXPECT_EQ(ReadAll(exports / "kept/notes.txt"), "kept notes\n");

    // Exported again to the same place: the files are the same, the folder is used again.
    ASSERT_FALSE(historyList.ExportTo(*current, target));
    EXPECT_EQ(ReadAll(target), markdown);
    EXPECT_FALSE(std::filesystem::exists(exports / "kept (2)"));

    // A folder of that name with the user's own notes.txt: nothing of the user's is replaced,
    // the files go to the next free name and the Markdown links there.
    const std::string other = exports / "report.md";
    std::filesystem::create_directory(exports / "report");
    WriteFile(exports / "report/notes.txt", "the user's own notes\n");
    ASSERT_FALSE(historyList.ExportTo(*current, other));
    EXPECT_EQ(ReadAll(exports / "report/notes.txt"), "the user's own notes\n");
    EXPECT_EQ(ReadAll(exports / "report (2)/notes.txt"), "kept notes\n");
    EXPECT_EQ(ReadAll(exports / "report (2)/shot.png"), png);
    EXPECT_NE(ReadAll(other).find("[notes.txt](<report (2)/notes.txt>)"), std::string::npos)
        << ReadAll(other);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    InitGtk(argc, argv);
    util::SetMainThread();
    util::MainLoopInbox inbox;

    static TempDir folder;
    store::OpenResult opened = ui::ConversationKeeper::OpenStore(folder / "db");
    if (opened.error) {
        std::fprintf(stderr, "cannot open the store: %s\n", opened.error->c_str());
        return 1;
    }
    theStore = opened.store.get();

    static app::VelmoraSettings settings;
    static ui::Shell shell(settings, "");
    shell.conversations.SetStore(std::move(opened.store));
    shell.window.window.resize(640, 700);
    ShowAndWait(*ui::MainGtkWindow());
    completion::SetApiKey(kApiKey);
    completion::StartThread();

    int rc = RUN_ALL_TESTS();
    util::ExitProcess(rc);
}
