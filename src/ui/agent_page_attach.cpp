// The agent page's attachments: choosing, dropping and pasting files into the next query, the
// chips that show them, and what happens to them once the query is sent.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include <algorithm>
#include <array>

#include "ui/agent_page.h"
#include "ui/shell.h"

namespace ui {
namespace {

// The info number of text/uri-list among a drop target's types (the text view's own are
// negative).
constexpr guint kUriListInfo = 0x7a11;

// The picture types taken as they are; other types gdk-pixbuf reads are made PNGs first.
constexpr std::array<const char*, 4> kSentPictureTypes = {"image/png", "image/jpeg", "image/gif",
                                                          "image/webp"};

// The picture types gdk-pixbuf can read.
std::vector<std::string> readablePictureTypes() {
    // Gathers the MIME types of each gdk-pixbuf format that is not disabled, in the order
    // gdk-pixbuf lists them, and may repeat a type two formats share. Only the list is freed: the
    // format records belong to gdk-pixbuf, while each type array is copied out and freed.
    std::vector<std::string> types;
    GSList* formats = gdk_pixbuf_get_formats();
    for (GSList* f = formats; f; f = f->next) {
        auto* format = static_cast<GdkPixbufFormat*>(f->data);
        if (gdk_pixbuf_format_is_disabled(format)) continue;
        gchar** mimes = gdk_pixbuf_format_get_mime_types(format);
        for (gchar** m = mimes; m && *m; ++m) types.emplace_back(*m);
        g_strfreev(mimes);
    }
    g_slist_free(formats);
    return types;
}

// Turns a picture type into a file extension: "image/png" gives "png", "image/jpeg" gives "jpg",
// "image/x-bmp" gives "bmp", and a type with no slash gives "img". The "x-" prefix is stripped
// only after the jpeg check.
std::string extensionOf(const std::string& mime) {
    const size_t slash = mime.find('/');
    std::string ext = slash == std::string::npos ? "img" : mime.substr(slash + 1);
    if (ext == "jpeg") return "jpg";
    if (ext.starts_with("x-")) ext.erase(0, 2);
    return ext;
}

}  // namespace

std::vector<std::string> AgentPage::LocalFiles(const std::string& uriList,
                                               std::vector<std::string>* others) {
    std::vector<std::string> paths;
    gchar** uris = g_uri_list_extract_uris(uriList.c_str());
    for (gchar** u = uris; u && *u; ++u) {
        gchar* host = nullptr;
        gchar* path = g_filename_from_uri(*u, &host, nullptr);
        const bool local = path && (!host || g_ascii_strcasecmp(host, "localhost") == 0 ||
                                    g_strcmp0(host, g_get_host_name()) == 0);
        if (local) {
            paths.emplace_back(path);
        } else if (others) {
            others->emplace_back(*u);
        }
        g_free(path);
        g_free(host);
    }
    g_strfreev(uris);
    return paths;
}

// Only one chooser exists at a time. While it shows, a second call just raises it. Once it is
// hidden, a new call replaces the old dialog.
void AgentPage::ChooseFiles(agents::Agent* agent) {
    if (!agent) return;
    auto it = PrimaryWidgets.find(agent->Definition().GlobalID);
    if (it == PrimaryWidgets.end() || !it->second.ChatEntry) return;
    if (FileChooser && FileChooser->get_visible()) {
        FileChooser->present();
        return;
    }
    FileChooser =
        std::make_unique<Gtk::FileChooserDialog>("Attach files", Gtk::FILE_CHOOSER_ACTION_OPEN);
    if (Gtk::Window* parent = MainGtkWindow()) FileChooser->set_transient_for(*parent);
    FileChooser->set_modal(true);
    FileChooser->set_select_multiple(true);
    FileChooser->set_local_only(true);
    FileChooser->add_button("Cancel", Gtk::RESPONSE_CANCEL);
    FileChooser->add_button("Attach", Gtk::RESPONSE_ACCEPT);
    FileChooser->set_default_response(Gtk::RESPONSE_ACCEPT);
    // The handler captures the page's GlobalID rather than the agent pointer. The chosen paths are
    // attached only if that page is still current when the response comes; otherwise they are
    // discarded.
    FileChooser->signal_response().connect([this, id = agent->Definition().GlobalID](int response) {
        std::vector<std::string> paths;
        if (response == Gtk::RESPONSE_ACCEPT && FileChooser) paths = FileChooser->get_filenames();
        if (FileChooser) FileChooser->hide();
        // The dialog goes once its response is over.
        Glib::signal_idle().connect_once([self = self_] {
            if (*self && (*self)->FileChooser && !(*self)->FileChooser->get_visible())
                (*self)->FileChooser.reset();
        });
        // The page the chooser was opened for, while it shows.
        if (CurrentAgent && CurrentAgent->Definition().GlobalID == id) {
            AttachFiles(CurrentAgent, paths);
            // Typing goes on in the query box, not on the Attach button.
            auto primary = PrimaryWidgets.find(id);
            if (primary != PrimaryWidgets.end() && primary->second.ChatEntry)
                primary->second.ChatEntry->GrabFocus();
        }
    });
    FileChooser->show();
}

// Does nothing for an agent without a built page or without a query box. Each path starts its own
// read, so one refused file does not stop the others.
void AgentPage::AttachFiles(agents::Agent* agent, const std::vector<std::string>& paths) {
    if (!agent) return;
    const std::string id = agent->Definition().GlobalID;
    auto it = PrimaryWidgets.find(id);
    if (it == PrimaryWidgets.end() || !it->second.ChatEntry) return;
    for (const std::string& path : paths) {
        // The ticket is shared with the callback so that the callback uses the value stored once
        // ReadAsync has returned, and can take exactly that ticket out of Reading. A ticket of 0
        // is not tracked.
        auto ticket = std::make_shared<attach::ReadTicket>(0);
        *ticket = attach::ReadAsync(path, [self = self_, id, ticket](attach::ReadResult result) {
            if (*self) (*self)->attached(id, *ticket, std::move(result));
        });
        if (*ticket != 0) it->second.Reading.push_back(*ticket);
    }
}

// Works the same way as AttachFiles for a single picture. PictureAsync is used when the bytes must
// first become a PNG, and FromBytesAsync when they are taken as they are.
void AgentPage::AttachPicture(agents::Agent* agent, const std::string& name, std::string bytes,
                              bool convert) {
    if (!agent) return;
    const std::string id = agent->Definition().GlobalID;
    auto it = PrimaryWidgets.find(id);
    if (it == PrimaryWidgets.end() || !it->second.ChatEntry) return;
    auto ticket = std::make_shared<attach::ReadTicket>(0);
    auto done = [self = self_, id, ticket](attach::ReadResult result) {
        if (*self) (*self)->attached(id, *ticket, std::move(result));
    };
    *ticket = convert ? attach::PictureAsync(name, std::move(bytes), std::move(done))
                      : attach::FromBytesAsync(name, std::move(bytes), std::move(done));
    if (*ticket != 0) it->second.Reading.push_back(*ticket);
}

// Runs once per finished read. The ticket leaves Reading whatever the outcome, and a read for a
// page that has since been forgotten is ignored.
void AgentPage::attached(const std::string& id, attach::ReadTicket ticket,
                         attach::ReadResult result) {
    auto it = PrimaryWidgets.find(id);
    if (it == PrimaryWidgets.end()) return;
    ui::PrimaryWidgets& primary = it->second;
    std::erase(primary.Reading, ticket);
    // A read that failed, and a file the set refuses to add, each give a status line and leave the
    // chips as they were.
    if (result.Error) {
        refuseFile(*result.Error);
        return;
    }
    if (util::Error refused = primary.Attachments.Add(std::move(result.Value))) {
        refuseFile(*refused);
        return;
    }
    // An added file counts as a change to the query box. A query sent with files then no longer
    // empties once its reply begins (see settleSentFiles).
    primary.SentUnchanged = false;
    showChips(id);
}

// An index that Remove rejects changes nothing: SentUnchanged keeps its value and the chips are
// not redrawn.
void AgentPage::RemoveAttachment(agents::Agent* agent, size_t index) {
    if (!agent) return;
    auto it = PrimaryWidgets.find(agent->Definition().GlobalID);
    if (it == PrimaryWidgets.end()) return;
    if (!it->second.Attachments.Remove(index)) return;
    it->second.SentUnchanged = false;
    showChips(agent->Definition().GlobalID);
}

void AgentPage::showChips(const std::string& id) {
    auto it = PrimaryWidgets.find(id);
    if (it == PrimaryWidgets.end() || !it->second.ChatEntry) return;
    // The chip's remove callback looks the page up by id at click time, so a click on a page that
    // has been forgotten does nothing. After removing the file it redraws the chips and hands the
    // focus back to the query box.
    it->second.ChatEntry->ShowAttachments(it->second.Attachments.Items(), [this, id](size_t index) {
        auto found = PrimaryWidgets.find(id);
        if (found == PrimaryWidgets.end()) return;
        if (!found->second.Attachments.Remove(index)) return;
        found->second.SentUnchanged = false;
        showChips(id);
        if (found->second.ChatEntry) found->second.ChatEntry->GrabFocus();
    });
}

void AgentPage::refuseFile(const std::string& line) {
    ShowNotice("⚠ " + line, true);
}

// The Hook belongs to the signal connection: the destroy notify deletes it when the handler is
// disconnected or the view goes.
void AgentPage::catchPastes(Gtk::TextView& view, const std::string& id) {
    struct Hook {
        AgentPage* page;
        std::string id;
    };
    auto pasted = +[](GtkTextView* textView, gpointer data) {
        // Decided once the clipboard has said what it holds; text is pasted then.
        g_signal_stop_emission_by_name(textView, "paste-clipboard");
        auto* hook = static_cast<Hook*>(data);
        hook->page->pasteInto(hook->id);
    };
    g_signal_connect_data(
        view.gobj(), "paste-clipboard", G_CALLBACK(pasted), new Hook{this, id},
        [](gpointer data, GClosure*) { delete static_cast<Hook*>(data); }, GConnectFlags(0));
}

// Priority order: a text/uri-list naming local files first, then the first of kSentPictureTypes on
// offer, then any other type gdk-pixbuf can read (converted to PNG), and otherwise plain text. For
// example, a clipboard offering image/bmp and text attaches "pasted-picture-N.png".
void AgentPage::pasteInto(const std::string& id) {
    Glib::RefPtr<Gtk::Clipboard> clipboard = Gtk::Clipboard::get();
    // Asked for without waiting: the answer comes on the main loop (another program may be
    // slow to give it).
    auto pasteText = [self = self_, id, clipboard]() {
        if (!*self) return;
        auto it = (*self)->PrimaryWidgets.find(id);
        if (it == (*self)->PrimaryWidgets.end() || !it->second.ChatEntry) return;
        Gtk::TextView& entry = it->second.ChatEntry->ChatEntryItem->textView;
        // Pastes at the view's cursor, and only if the view is editable.
        entry.get_buffer()->paste_clipboard(clipboard, entry.get_editable());
    };
    clipboard->request_targets([self = self_, id, clipboard,
                                pasteText](const std::vector<Glib::ustring>& offered) {
        if (!*self) return;
        auto has = [&](const std::string& type) {
            return std::find(offered.begin(), offered.end(), type) != offered.end();
        };
        if (has("text/uri-list")) {
            clipboard->request_contents(
                "text/uri-list", [self, id, pasteText](const Gtk::SelectionData& data) {
                    if (!*self) return;
                    const guchar* bytes = data.get_data();
                    const int length = data.get_length();
                    const std::string list = bytes && length > 0
                                                 ? std::string(reinterpret_cast<const char*>(bytes),
                                                               static_cast<size_t>(length))
                                                 : std::string();
                    // No list of others is passed here, so web addresses are simply pasted as text
                    // rather than reported as refused.
                    const std::vector<std::string> paths = LocalFiles(list, nullptr);
                    agents::Agent* agent = (*self)->CurrentAgent;
                    // A list of web addresses is text like any other.
                    if (paths.empty() || !agent || agent->Definition().GlobalID != id) {
                        pasteText();
                        return;
                    }
                    (*self)->AttachFiles(agent, paths);
                });
            return;
        }
        std::string picture;
        bool convert = false;
        for (const char* type : kSentPictureTypes) {
            if (has(type)) {
                picture = type;
                break;
            }
        }
        if (picture.empty()) {
            for (const std::string& type : readablePictureTypes()) {
                if (!has(type)) continue;
                picture = type;
                convert = true;
                break;
            }
        }
        if (picture.empty()) {
            pasteText();
            return;
        }
        clipboard->request_contents(
            picture, [self, id, picture, convert](const Gtk::SelectionData& data) {
                if (!*self) return;
                agents::Agent* agent = (*self)->CurrentAgent;
                // A picture that arrives after another agent's page has become current is dropped
                // without a status line.
                if (!agent || agent->Definition().GlobalID != id) return;
                const guchar* bytes = data.get_data();
                const int length = data.get_length();
                // The counter advances for each picture that arrives, refused ones included. A
                // third paste that is a JPEG is named "pasted-picture-3.jpg"; a converted one
                // always ends in ".png".
                const std::string name = "pasted-picture-" +
                                         std::to_string(++(*self)->pastedPictures_) + "." +
                                         (convert ? "png" : extensionOf(picture));
                if (!bytes || length <= 0) {
                    (*self)->refuseFile(attach::RefusalLine(name, "the clipboard gave no picture"));
                    return;
                }
                (*self)->AttachPicture(
                    agent, name,
                    std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length)),
                    convert);
            });
    });
}

// Without its own targets, the widget becomes a copy drop target that takes only uri lists, and
// GTK_DEST_DEFAULT_ALL finishes each drop. With its own targets, the target list is rebuilt with
// the uri list first and the view's existing targets copied after it, so that a drag offering both
// is taken as files.
void AgentPage::acceptDrops(Gtk::Widget& widget, bool ownTargets) {
    GtkWidget* w = widget.gobj();
    if (!ownTargets) {
        gtk_drag_dest_set(w, GTK_DEST_DEFAULT_ALL, nullptr, 0, GDK_ACTION_COPY);
        GtkTargetList* list = gtk_target_list_new(nullptr, 0);
        gtk_target_list_add_uri_targets(list, kUriListInfo);
        gtk_drag_dest_set_target_list(w, list);
        gtk_target_list_unref(list);
    } else {
        // A text view takes drops of its own; file lists come first, ahead of text.
        GtkTargetList* own = gtk_drag_dest_get_target_list(w);
        GtkTargetList* list = gtk_target_list_new(nullptr, 0);
        gtk_target_list_add_uri_targets(list, kUriListInfo);
        if (own) {
            gint n = 0;
            GtkTargetEntry* table = gtk_target_table_new_from_list(own, &n);
            gtk_target_list_add_table(list, table, static_cast<guint>(n));
            gtk_target_table_free(table, n);
        }
        gtk_drag_dest_set_target_list(w, list);
        gtk_target_list_unref(list);
    }
    // The handler is connected ahead of the default handler (after = false), so it runs before the
    // text view's own handling. Drops with any other info, such as plain text, are left to the
    // view.
    widget.signal_drag_data_received().connect(
        [this, w, ownTargets](const Glib::RefPtr<Gdk::DragContext>& context, int, int,
                              const Gtk::SelectionData& data, guint info, guint time) {
            if (info != kUriListInfo) return;
            const guchar* bytes = data.get_data();
            const int length = data.get_length();
            const std::string list =
                bytes && length > 0
                    ? std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length))
                    : std::string();
            if (ownTargets) {
                // The text view would insert the list as text, and finish the drop itself.
                g_signal_stop_emission_by_name(w, "drag-data-received");
                // Reports the drop as a success only when the list is not empty, and never deletes
                // the source.
                gtk_drag_finish(context->gobj(), !list.empty(), FALSE, time);
            }
            dropped(list);
        },
        false);
}

// Files go to whichever agent is current at the moment of the drop. Each non-local address gets
// its own refusal line, and local paths are attached even when some addresses were refused.
void AgentPage::dropped(const std::string& uriList) {
    agents::Agent* agent = CurrentAgent;
    if (!agent) return;
    std::vector<std::string> others;
    const std::vector<std::string> paths = LocalFiles(uriList, &others);
    for (const std::string& other : others)
        refuseFile(attach::RefusalLine(other, "only files on this computer can be attached"));
    AttachFiles(agent, paths);
}

// Runs on each refresh of the chats. It looks for the query sent with files, then scans the rows
// after it; if it finds neither a begun nor an ended reply, the mark stays for the next call.
// Trace: [query q1, tool row, chatbot "" not ended] keeps the mark; once the chatbot row holds
// "Hi", the mark clears and the box may empty.
void AgentPage::settleSentFiles(ui::PrimaryWidgets& primary,
                                const std::vector<completion::Chat>& chats) {
    if (primary.SentWithFiles.empty()) return;
    auto query = std::find_if(chats.begin(), chats.end(), [&](const completion::Chat& c) {
        return c.ID == primary.SentWithFiles;
    });
    if (query == chats.end()) {
        // Another conversation shows, or the query was refused.
        if (!primary.ReplyPending) primary.SentWithFiles.clear();
        return;
    }
    for (auto c = query + 1; c != chats.end(); ++c) {
        // The rows of the reply's tool calls come before its text.
        if (c->From == completion::ToolRowFrom) continue;
        const bool begun = c->From == "chatbot" && !c->FullText.empty();
        const bool endedWell = c->From == "chatbot" && c->IsEnd && !c->Failed && !c->Stopped;
        if (begun || endedWell) {
            const bool unchanged = primary.SentUnchanged;
            primary.SentWithFiles.clear();
            // The box is emptied only if it still holds exactly what was sent; any edit, added
            // file or removed file since then leaves it as it is.
            if (!unchanged || !primary.ChatEntry) return;
            primary.Attachments.Clear();
            primary.ChatEntry->ClearEntry();
            // primary does not carry its own id, so the id is found by matching the entry's
            // address in the map.
            for (auto& [id, p] : PrimaryWidgets) {
                if (&p == &primary) showChips(id);
            }
            return;
        }
        // Reached by a system row, or by a chatbot end that failed or was stopped, before any
        // reply text. The mark clears, but the box keeps the query and its files so it can be sent
        // again.
        if (c->From == "system" || c->IsEnd) {
            // Failed or stopped before any text: the query and its files stay in the box.
            primary.SentWithFiles.clear();
            return;
        }
    }
}

}  // namespace ui
