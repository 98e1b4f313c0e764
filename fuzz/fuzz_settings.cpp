// Any bytes as a settings file: reading must neither crash nor hang, and whatever record it
// gives is written in a form that reads back as the same record.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/settings.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    app::VelmoraSettings record;
    app::DecodeSettings(text, record);
    const std::string written = app::EncodeSettings(record);
    app::VelmoraSettings back;
    check(!app::DecodeSettings(written, back));
    check(app::EncodeSettings(back) == written);
    return 0;
}
