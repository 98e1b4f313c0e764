#pragma once
// Synthetic keyboard input. The program speaks Windows virtual-key codes; this layer maps them
// to X keysyms and sends them through the XTest extension. Safe from any thread (each call
// opens its own display connection).
#include <cstdint>
#include <vector>

#include "util/error.h"

namespace platform {

inline constexpr uint16_t VkLeftWindows = 0x5B;
inline constexpr uint16_t VkAlt = 0x12;
inline constexpr uint16_t VkRight = 0x27;
inline constexpr uint16_t VkDown = 0x28;

struct KeyInput {
    uint16_t VirtualKey = 0;
    bool KeyUp = false;
};

// The X keysym for a virtual-key code, or 0 when the code has none.
unsigned long KeysymForVirtualKey(uint16_t virtualKey);

// Sends the events in order, with no pause between them, and flushes them to the X server.
// Without an X11 display, or for a code with no keysym, nothing is sent and an error returned.
util::Error SendKeys(const std::vector<KeyInput>& events);

}  // namespace platform
