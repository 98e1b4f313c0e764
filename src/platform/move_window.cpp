#include "platform/move_window.h"

#include "platform/keys.h"
#include "util/log.h"

namespace platform {
namespace {

void sendChord(const std::vector<KeyInput>& events) {
    if (util::Error err = SendKeys(events)) util::PrintRed(*err);
}

}  // namespace

// The desktop's snapping shortcuts act on the focused window; from the toolbar that is ours.
void MoveWindowToRight() {
    sendChord({
        {VkLeftWindows, false},
        {VkRight, false},
        {VkRight, true},
        {VkLeftWindows, true},
    });
}

void MoveWindowToBottom() {
    sendChord({
        {VkAlt, false},
        {VkLeftWindows, false},
        {VkDown, false},
        {VkAlt, true},
        {VkDown, true},
        {VkLeftWindows, true},
    });
}

}  // namespace platform
