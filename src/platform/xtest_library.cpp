// The X test extension's client library, opened when the program first types keys for the
// user rather than when it starts (util/lazy_library.h). Without it the display counts as one
// without the extension.
#include <X11/extensions/XTest.h>

#include "util/lazy_library.h"

namespace {

// The libXtst the program was built against (libxtst6 on Debian).
util::LazyLibrary xtestLibrary("libXtst.so.6");

}  // namespace

LAZY_LIBRARY_FUNCTION(xtestLibrary, Bool, XTestQueryExtension,
                      (Display * display, int* eventBase, int* errorBase, int* major, int* minor),
                      (display, eventBase, errorBase, major, minor))
LAZY_LIBRARY_FUNCTION(xtestLibrary, int, XTestFakeKeyEvent,
                      (Display * display, unsigned int keycode, Bool isPress, unsigned long delay),
                      (display, keycode, isPress, delay))
