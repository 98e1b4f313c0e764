#pragma once
// Window placement through the desktop's snapping shortcuts. These touch no widget and may run
// on any thread; a failure is printed in red.
namespace platform {

// Left Super + Right.
void MoveWindowToRight();
// Alt + left Super + Down.
void MoveWindowToBottom();

}  // namespace platform
