#include "platform/keys.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <string>

namespace platform {

unsigned long KeysymForVirtualKey(uint16_t virtualKey) {
    switch (virtualKey) {
        case VkLeftWindows:
            return XK_Super_L;
        case VkAlt:
            return XK_Alt_L;
        case VkRight:
            return XK_Right;
        case VkDown:
            return XK_Down;
        default:
            return 0;
    }
}

util::Error SendKeys(const std::vector<KeyInput>& events) {
    // A Wayland compositor takes no input from an X client, even when Xwayland is present.
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland != nullptr && *wayland != '\0') {
        return util::MakeError("synthetic keys need an X11 session; this is a Wayland session");
    }
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') {
        return util::MakeError("synthetic keys need an X11 display; DISPLAY is not set");
    }

    // All codes are mapped before anything is sent, so a chord is never sent in part.
    std::vector<unsigned long> keysyms;
    keysyms.reserve(events.size());
    for (const KeyInput& e : events) {
        unsigned long keysym = KeysymForVirtualKey(e.VirtualKey);
        if (keysym == 0) {
            return util::MakeError("no key for virtual-key code " + std::to_string(e.VirtualKey));
        }
        keysyms.push_back(keysym);
    }

    // A connection of our own: Xlib connections must not be shared between threads unlocked,
    // and this may run on any thread.
    Display* display = XOpenDisplay(name);
    if (display == nullptr) {
        return util::MakeError(std::string("cannot open X display ") + name);
    }
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor)) {
        XCloseDisplay(display);
        return util::MakeError(std::string("the X display ") + name + " has no XTEST extension");
    }

    std::vector<KeyCode> codes;
    codes.reserve(keysyms.size());
    for (unsigned long keysym : keysyms) {
        KeyCode code = XKeysymToKeycode(display, keysym);
        if (code == 0) {
            XCloseDisplay(display);
            return util::MakeError(std::string("the keyboard map has no key for ") +
                                   XKeysymToString(keysym));
        }
        codes.push_back(code);
    }

    for (size_t i = 0; i < events.size(); ++i) {
        XTestFakeKeyEvent(display, codes[i], events[i].KeyUp ? False : True, CurrentTime);
    }
    XFlush(display);
    XCloseDisplay(display);
    return std::nullopt;
}

}  // namespace platform
