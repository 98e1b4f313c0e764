/*
 * Turns a message's attachments into widgets and opens them through private copies.
 * AttachmentStrip::Set rebuilds a flow box of picture thumbnails and file chips. A thumbnail's
 * click calls OpenAttachment, which uses PrivateCopy to write the bytes under copiesFolder and
 * hands the file URI to the desktop. PrivateCopy keys its subfolder on the file's hash and writes
 * through a .part file that is renamed into place, so a finished copy is reused on the next open.
 */
#include "ui/attachment_strip.h"

#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ui/open_uri.h"
#include "ui/shell.h"
#include "util/log.h"

namespace ui {
namespace {

// The program's own folder for private copies, made at the first copy.
std::string copiesFolder(util::Error* error) {
    // The folder is cached for the rest of the process once made. A failure leaves it empty, so
    // the next call tries again.
    static std::string folder;
    if (!folder.empty()) return folder;
    const char* runtime = g_get_user_runtime_dir();
    // Falls back to the temporary folder when the runtime folder is unset or is not a directory.
    const std::string base = runtime && g_file_test(runtime, G_FILE_TEST_IS_DIR)
                                 ? std::string(runtime)
                                 : std::string(g_get_tmp_dir());
    // g_mkdtemp_full replaces the trailing XXXXXX with random characters and creates a new folder
    // with mode 0700.
    const std::string pattern = base + "/velmora-attachments-XXXXXX";
    gchar* made = g_strdup(pattern.c_str());
    if (!g_mkdtemp_full(made, 0700)) {
        g_free(made);
        *error = util::MakeError("cannot make a private folder in " + base + ": " +
                                 std::strerror(errno));
        return "";
    }
    folder = made;
    g_free(made);
    return folder;
}

// The file's name as a single path part.
std::string safeName(const std::string& name) {
    std::string out;
    // Slashes and NULs become underscores, and leading dots are dropped, so the name stays inside
    // its folder and is not hidden. For example, "../x" becomes ".._x" and then "_x", while "..."
    // becomes empty and then "attachment".
    for (char c : name) out += c == '/' || c == '\0' ? '_' : c;
    while (!out.empty() && out.front() == '.') out.erase(0, 1);
    return out.empty() ? std::string("attachment") : out;
}

}  // namespace

std::string AttachmentSizeText(uint64_t bytes) {
    char text[32];
    // Sizes show as whole bytes below 1 KiB, whole KiB below 1 MiB, and tenths of a MiB above
    // that. For example, 5000 bytes is 4.88 KiB, shown as "5 KiB".
    if (bytes < 1024) {
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
    } else if (bytes < 1024 * 1024) {
        std::snprintf(text, sizeof text, "%.0f KiB", static_cast<double>(bytes) / 1024.0);
    } else {
        std::snprintf(text, sizeof text, "%.1f MiB",
                      static_cast<double>(bytes) / (1024.0 * 1024.0));
    }
    return text;
}

CopyResult PrivateCopy(const attach::Attachment& file) {
    util::Error error;
    const std::string folder = copiesFolder(&error);
    if (folder.empty()) return {"", error};
    // One folder per file's hash: two files of the same name do not meet.
    const std::string sub = folder + "/" + (file.Sha256.empty() ? "x" : file.Sha256.substr(0, 16));
    // EEXIST is expected when the same file, or another with the same hash prefix, was copied
    // before.
    if (g_mkdir(sub.c_str(), 0700) != 0 && errno != EEXIST)
        return {"", util::MakeError("cannot make " + sub + ": " + std::strerror(errno))};
    const std::string path = sub + "/" + safeName(file.Name);
    // lstat does not follow a symbolic link, so only a regular file of the same size counts as an
    // earlier copy and is reused without writing.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<uint64_t>(st.st_size) == file.Bytes.size())
        return {path, std::nullopt};
    const std::string partial = path + ".part";
    // O_NOFOLLOW refuses a symbolic link at the .part path, O_TRUNC drops leftovers of an
    // interrupted copy, and mode 0600 limits it to the user.
    const int fd =
        ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return {"", util::MakeError("cannot write " + partial + ": " + std::strerror(errno))};
    size_t written = 0;
    // write may take fewer bytes than asked, so the loop resumes from written and retries after
    // EINTR.
    while (written < file.Bytes.size()) {
        const ssize_t n = ::write(fd, file.Bytes.data() + written, file.Bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // errno is read here because close and unlink can change it.
            const std::string reason = std::strerror(errno);
            ::close(fd);
            ::unlink(partial.c_str());
            return {"", util::MakeError("cannot write " + partial + ": " + reason)};
        }
        written += static_cast<size_t>(n);
    }
    ::close(fd);
    // rename replaces path in one step, so that name never shows a half-written file.
    if (::rename(partial.c_str(), path.c_str()) != 0) {
        const std::string reason = std::strerror(errno);
        ::unlink(partial.c_str());
        return {"", util::MakeError("cannot write " + path + ": " + reason)};
    }
    return {path, std::nullopt};
}

bool OpenAttachment(const attach::Attachment& file) {
    CopyResult copy = PrivateCopy(file);
    if (copy.error) {
        util::PrintRed("Cannot open " + file.Name + ": " + *copy.error);
        return false;
    }
    return OpenUri(MainGtkWindow(), FileUri(copy.path));
}

AttachmentStrip::AttachmentStrip() {
    box.set_selection_mode(Gtk::SELECTION_NONE);
    box.set_homogeneous(false);
    box.set_max_children_per_line(10);
    // The full width of the bubble's column: a flow box given only what it asks for lays
    // out one file per line and can push a thumbnail out of the list.
    box.set_halign(Gtk::ALIGN_FILL);
    box.set_margin_start(10);
    box.set_margin_end(10);
    // no_show_all keeps the strip hidden when its parents call show_all; Set shows it only when
    // there are files.
    box.set_no_show_all(true);
}

void AttachmentStrip::Set(std::shared_ptr<const std::vector<attach::Attachment>> files) {
    // Compares pointers, not contents, so an equal list in a new vector is rebuilt.
    if (files == shown_) return;
    shown_ = std::move(files);
    // Destroying the flow box's child wrappers takes the managed buttons and labels with them,
    // which is why thumbnails_ is emptied right after.
    for (Gtk::Widget* child : box.get_children()) gtk_widget_destroy(child->gobj());
    thumbnails_.clear();
    if (!shown_ || shown_->empty()) {
        box.hide();
        return;
    }
    for (const attach::Attachment& file : *shown_) {
        if (file.Type == attach::Kind::Picture && !file.Thumbnail.empty()) {
            auto* button = Gtk::manage(new Gtk::Button());
            button->set_relief(Gtk::RELIEF_NONE);
            button->set_tooltip_text(file.Name);
            button->get_accessible()->set_name("Open " + file.Name);
            try {
                // The thumbnail bytes are decoded as PNG. A decoding error leaves a button
                // labelled with the file's name instead.
                auto loader = Gdk::PixbufLoader::create("png");
                loader->write(reinterpret_cast<const guint8*>(file.Thumbnail.data()),
                              file.Thumbnail.size());
                loader->close();
                if (auto pixbuf = loader->get_pixbuf())
                    button->set_image(*Gtk::manage(new Gtk::Image(pixbuf)));
            } catch (const Glib::Error&) {
                button->set_label(file.Name);
            }
            // The strip shares the list: the file lives as long as the click can come.
            button->signal_clicked().connect([files = shown_, &file] { OpenAttachment(file); });
            box.add(*button);
            thumbnails_.push_back(button);
            continue;
        }
        auto* chip =
            Gtk::manage(new Gtk::Label("📄 " + file.Name + " · " + AttachmentSizeText(file.Size())));
        chip->set_ellipsize(Pango::ELLIPSIZE_MIDDLE);
        chip->set_max_width_chars(32);
        chip->set_tooltip_text(file.Name);
        chip->get_style_context()->add_class("attachment_chip");
        box.add(*chip);
    }
    // Each child is shown one by one, because the box's no_show_all also keeps show_all from
    // reaching into it.
    for (Gtk::Widget* child : box.get_children()) child->show_all();
    box.show();
}

}  // namespace ui
