// Any bytes as the body of a reply stream, arriving in blocks of any size: reading must neither
// crash nor hang, the events read must not depend on where the blocks break, and the event
// JSON reader must accept exactly what the general JSON reader accepts. The tool calls of the
// events, put together, stay within their limits.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "completion/event_json.h"
#include "completion/event_stream.h"
#include "completion/tool_calls.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

struct Read {
    std::vector<std::string> pieces;
    completion::EventStream::Kind end = completion::EventStream::Kind::NeedMore;
    std::string error;
    std::vector<completion::ToolCall> calls;
    std::string callsError;
    bool operator==(const Read&) const = default;
};

Read read(std::string_view body, size_t block) {
    completion::EventStream stream;
    completion::ToolCallAssembler assembler;
    Read r;
    for (size_t at = 0; at < body.size() && r.end == completion::EventStream::Kind::NeedMore;
         at += block) {
        stream.Append(body.substr(at, block));
        for (;;) {
            auto kind = stream.Next();
            if (kind == completion::EventStream::Kind::Piece) {
                r.pieces.push_back(stream.Piece());
                if (r.callsError.empty()) {
                    if (auto err = assembler.Add(stream.ToolCalls())) r.callsError = *err;
                }
                continue;
            }
            if (kind != completion::EventStream::Kind::NeedMore) {
                r.end = kind;
                r.error = stream.Error();
            }
            break;
        }
    }
    if (r.end == completion::EventStream::Kind::NeedMore) {
        if (auto err = stream.AtEndOfBody()) r.error = *err;
    }
    auto calls = assembler.Take("call_");
    check(calls.size() <= completion::MaxToolCallsPerReply);
    for (const auto& call : calls) {
        check(call.Call.Arguments.size() <= completion::MaxToolArgumentBytes);
        check(!call.Call.ID.empty());
        r.calls.push_back(call.Call);
    }
    return r;
}

// Texts the general reader refuses only for a number beyond a double's range are valid JSON.
bool generalAccepts(std::string_view text, bool& numberOverflow) {
    numberOverflow = false;
    try {
        (void)nlohmann::json::parse(text);
        return true;
    } catch (const nlohmann::json::out_of_range&) {
        numberOverflow = true;
    } catch (const nlohmann::json::exception&) {
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t block = 1 + data[0] % 64;
    std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

    check(read(body, block) == read(body, body.size() + 1));

    // The whole input as one event's JSON (a NUL byte ends the general reader's input early).
    if (body.find('\0') == std::string_view::npos) {
        completion::EventJson json;
        bool ours = !json.Parse(body);
        bool overflow = false;
        bool general = generalAccepts(body, overflow);
        if (!overflow && body.size() < 4 * completion::EventJson::MaxDepth) check(ours == general);
        if (ours && general && json.At(json.Root()).type == completion::EventJson::Type::String) {
            check(json.Text(json.Root()) == nlohmann::json::parse(body).get<std::string>());
        }
    }
    return 0;
}
