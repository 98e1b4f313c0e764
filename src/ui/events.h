#pragma once
// What the agent page shows and understands around a query. The handlers themselves are
// members of PanelSingle (declared in ui/panel_single.h, defined in ui/events.cpp).
#include <optional>
#include <string>

namespace ui {

// Label of the submit button while a query is on its way, and once a reply has arrived.
inline constexpr const char* kSendingLabel = "Sending...";
inline constexpr const char* kSubmitLabel = "Submit";
// Status section 2 while the agent thinks, and once a reply shows.
inline constexpr const char* kThinkingStatus = "🤔 Thinking...";
inline constexpr const char* kReadyStatus = "🤖 READY";
// The status section the page writes to.
inline constexpr int kPageStatusSection = 2;

// The command word of a typed query: none unless it begins with "!"; otherwise the rest after
// exactly one "!", lower-cased and not trimmed ("!CLEAR" -> "clear", "!!clear" -> "!clear").
std::optional<std::string> BangCommandWord(const std::string& query);

}  // namespace ui
