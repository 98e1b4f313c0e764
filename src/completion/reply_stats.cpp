/*
 * Estimates token counts, formats a reply's figures as one line of text, and turns them into JSON
 * and back. It also keeps a process-wide set of service addresses that refused usage reports. The
 * set is reached only through refused() under refusedLock, so the last three functions may be
 * called from any thread; entries match by the exact URL string.
 */
#include "completion/reply_stats.h"

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>

#include "util/json_read.h"

namespace completion {

namespace {

std::mutex refusedLock;
std::set<std::string>& refused() {
    // Never destroyed: the worker may ask while the process runs its exit handlers.
    static auto* addresses = new std::set<std::string>;
    return *addresses;
}

}  // namespace

int64_t EstimateTokens(std::string_view text) {
    if (text.empty()) return 0;
    // Invalid UTF-8 counts byte by byte: the estimate only needs to be near.
    const glong characters = g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)
                                 ? g_utf8_strlen(text.data(), static_cast<gssize>(text.size()))
                                 : static_cast<glong>(text.size());
    // Rounds to the nearest quarter: 5 characters give (5+2)/4 = 1 and 10 give 12/4 = 3, while a
    // single character gives 0, which is lifted to the floor of 1.
    return std::max<int64_t>(1, (static_cast<int64_t>(characters) + 2) / 4);
}

std::string DescribeStats(const ReplyStats& stats) {
    std::string line = stats.Estimated ? "≈ " : "";
    // One token reads "1 token"; any other count, zero included, reads "N tokens".
    line += std::to_string(stats.Tokens) + (stats.Tokens == 1 ? " token" : " tokens");
    char part[64];
    // Over a few milliseconds (a local service that sends it all at once) a speed says nothing.
    if (stats.WritingMs >= kLeastMsForSpeed) {
        // Tokens over seconds of writing: 412 tokens in 10000 ms gives 41.2, printed as "41
        // tokens/s".
        const double perSecond =
            static_cast<double>(stats.Tokens) * 1000.0 / static_cast<double>(stats.WritingMs);
        std::snprintf(part, sizeof part, " · %.0f tokens/s", perSecond);
        line += part;
    }
    // Always present, with one decimal: 400 ms reads "0.4 s to first token".
    std::snprintf(part, sizeof part, " · %.1f s to first token",
                  static_cast<double>(stats.FirstTokenMs) / 1000.0);
    line += part;
    return line;
}

std::string StatsToJson(const ReplyStats& stats) {
    util::Json j = {{"tokens", stats.Tokens},
                    {"estimated", stats.Estimated},
                    {"first_token_ms", stats.FirstTokenMs},
                    {"writing_ms", stats.WritingMs}};
    return util::DumpJson(j);
}

std::optional<ReplyStats> StatsFromJson(std::string_view json) {
    auto j = util::ParseJson(json);
    if (!j || !j->is_object()) return std::nullopt;
    ReplyStats stats;
    auto integer = [&](const char* name, int64_t& out) {
        auto it = j->find(name);
        if (it == j->end() || !it->is_number_integer()) return false;
        out = it->get<int64_t>();
        return true;
    };
    // All three counts must be JSON integers; a missing one, or a number such as 12.5, rejects the
    // whole text.
    if (!integer("tokens", stats.Tokens) || !integer("first_token_ms", stats.FirstTokenMs) ||
        !integer("writing_ms", stats.WritingMs))
        return std::nullopt;
    auto estimated = j->find("estimated");
    // A missing or non-boolean flag reads as false rather than rejecting the text.
    stats.Estimated = estimated != j->end() && estimated->is_boolean() && estimated->get<bool>();
    return stats;
}

bool UsageRefusedBy(const std::string& url) {
    std::lock_guard<std::mutex> guard(refusedLock);
    return refused().contains(url);
}

void RememberUsageRefusedBy(const std::string& url) {
    std::lock_guard<std::mutex> guard(refusedLock);
    refused().insert(url);
}

void ForgetUsageRefusals() {
    std::lock_guard<std::mutex> guard(refusedLock);
    refused().clear();
}

}  // namespace completion
