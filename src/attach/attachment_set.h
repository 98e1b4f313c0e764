#pragma once
// The files attached to one query: at most MaxCount, together at most MaxTotalBytes, each
// file once.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "attach/attachment.h"
#include "util/error.h"

namespace attach {

class AttachmentSet {
  public:
    static constexpr size_t MaxCount = 10;
    static constexpr uint64_t MaxTotalBytes = MaxFileBytes;

    // Whether a file of this name and size would be taken; the line that says why not. A page
    // can ask before it starts reading a file it already knows the size of.
    util::Error Room(const std::string& name, uint64_t size) const;
    // Adds a, or leaves the set as it was and says why not (Room's reasons, or the same file,
    // by its hash, attached already).
    util::Error Add(Attachment a);
    // Removes the attachment at index; false when there is none.
    bool Remove(size_t index);
    void Clear() { items_.clear(); }

    const std::vector<Attachment>& Items() const { return items_; }
    size_t Count() const { return items_.size(); }
    bool Empty() const { return items_.empty(); }
    uint64_t TotalBytes() const;

  private:
    std::vector<Attachment> items_;
};

}  // namespace attach
