#pragma once
// What a query's bubble shows of its attached files: a small thumbnail of each picture (a
// click opens the picture with the desktop's viewer) and a chip with the name and size of each
// other file. Main-loop thread.
#include <gtkmm.h>

#include <memory>
#include <string>
#include <vector>

#include "attach/attachment.h"
#include "util/error.h"

namespace ui {

// A file's size as a chip shows it: "512 B", "12 KiB", "3.4 MiB".
std::string AttachmentSizeText(uint64_t bytes);

// Writes a private copy of file (its bytes, under its name) for another program to open: mode
// 0600 in a folder of the program's own, mode 0700, under the user's runtime folder (else the
// temporary folder). The same file is written once. The path, or the error.
struct CopyResult {
    std::string path;
    util::Error error;
};
CopyResult PrivateCopy(const attach::Attachment& file);

// Opens the picture with the desktop's viewer from a private copy (see OpenUri). False, with
// a red line, when it could not.
bool OpenAttachment(const attach::Attachment& file);

class AttachmentStrip {
  public:
    AttachmentStrip();
    // Shows files (none hides the strip). The same list as shown before changes nothing.
    void Set(std::shared_ptr<const std::vector<attach::Attachment>> files);
    // The thumbnail buttons of the pictures, in order (tests click them).
    const std::vector<Gtk::Button*>& Thumbnails() const { return thumbnails_; }

    Gtk::FlowBox box;

  private:
    std::shared_ptr<const std::vector<attach::Attachment>> shown_;
    std::vector<Gtk::Button*> thumbnails_;
};

}  // namespace ui
