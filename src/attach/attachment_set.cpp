/*
 * Keeps the attachments of one query within MaxCount files and MaxTotalBytes together, each file's
 * content once. Room tests count and total for a file that may not be read yet, and Add runs the
 * hash check and then Room before keeping the attachment, so a refused Add leaves the set as it
 * was.
 */
#include "attach/attachment_set.h"

#include <cstdio>

namespace attach {
namespace {

std::string mib(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

}  // namespace

util::Error AttachmentSet::Room(const std::string& name, uint64_t size) const {
    if (items_.size() >= MaxCount) {
        return util::MakeError(
            RefusalLine(name, "a query takes at most " + std::to_string(MaxCount) + " files"));
    }
    const uint64_t total = TotalBytes();
    // With 18 MiB attached, a 3 MiB file brings the total to 21 MiB, over the 20 MiB bound, and is
    // refused.
    if (total + size > MaxTotalBytes) {
        return util::MakeError(RefusalLine(
            name, "the files of a query may come to at most " + mib(MaxTotalBytes) +
                      " (attached so far " + mib(total) + ", this file " + mib(size) + ")"));
    }
    return std::nullopt;
}

util::Error AttachmentSet::Add(Attachment a) {
    for (const Attachment& had : items_) {
        if (had.Sha256 == a.Sha256 && !a.Sha256.empty()) {
            return util::MakeError(RefusalLine(
                a.Name, had.Name == a.Name ? "it is attached already"
                                           : "the same file is attached already as " + had.Name));
        }
    }
    if (util::Error error = Room(a.Name, a.Size())) return error;
    items_.push_back(std::move(a));
    return std::nullopt;
}

bool AttachmentSet::Remove(size_t index) {
    if (index >= items_.size()) return false;
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
    return true;
}

uint64_t AttachmentSet::TotalBytes() const {
    uint64_t total = 0;
    for (const Attachment& a : items_) total += a.Size();
    return total;
}

}  // namespace attach
