#pragma once
// The figures shown under a finished reply (how many tokens, how fast, how soon the first one
// came), and which services refuse to be asked for them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace completion {

struct ReplyStats {
    // The service's completion_tokens; without its usage report, characters / 4 (Estimated).
    int64_t Tokens = 0;
    bool Estimated = false;
    // From sending the request to the first piece of the reply, and from there to its end.
    int64_t FirstTokenMs = 0;
    int64_t WritingMs = 0;

    bool operator==(const ReplyStats&) const = default;
};

// The token counts of a usage report, as the last event of a stream brings them.
struct StreamUsage {
    int64_t PromptTokens = 0;
    int64_t CompletionTokens = 0;
    int64_t TotalTokens = 0;

    bool operator==(const StreamUsage&) const = default;
};

// Tokens of a text without the service's count: its characters (not bytes) / 4, at least 1.
int64_t EstimateTokens(std::string_view text);

// "412 tokens · 38 tokens/s · 0.4 s to first token"; an estimate begins with "≈ ". The speed
// is left out when the reply came in one piece or within kLeastMsForSpeed (no time to measure
// it over).
constexpr int64_t kLeastMsForSpeed = 50;
std::string DescribeStats(const ReplyStats& stats);

// The figures as a small JSON object for the store, and back; none for a text that is not one.
std::string StatsToJson(const ReplyStats& stats);
std::optional<ReplyStats> StatsFromJson(std::string_view json);

// Services that answered 400 to "stream_options" (older local servers): their address, as the
// request is posted to it. Kept for the run. Any thread.
bool UsageRefusedBy(const std::string& url);
void RememberUsageRefusedBy(const std::string& url);
// Forgets them all (tests: a later service may listen on a port an earlier one had).
void ForgetUsageRefusals();

}  // namespace completion
