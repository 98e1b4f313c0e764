#include "ui/move_window.h"

#include "platform/keys.h"
#include "util/log.h"

namespace ui {
namespace {

using platform::KeyInput;

void sendChord(const std::vector<KeyInput>& events) {
    if (util::Error err = platform::SendKeys(events)) util::PrintRed(*err);
}

}  // namespace

// The desktop's snapping shortcuts act on the focused window; from the toolbar that is ours.
void MoveWindowToRight() {
    sendChord({
        {platform::VkLeftWindows, false},
        {platform::VkRight, false},
        {platform::VkRight, true},
        {platform::VkLeftWindows, true},
    });
}

void MoveWindowToBottom() {
    sendChord({
        {platform::VkAlt, false},
        {platform::VkLeftWindows, false},
        {platform::VkDown, false},
        {platform::VkAlt, true},
        {platform::VkDown, true},
        {platform::VkLeftWindows, true},
    });
}

}  // namespace ui
