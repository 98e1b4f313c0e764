#pragma once
// A strict JSON reader for the events of a reply stream. A long reply is thousands of small
// events, so the reader makes one pass over the text and keeps only a flat list of the values
// it met (texts and numbers stay views into the event); nothing is converted unless asked for.
// It accepts exactly the JSON texts of RFC 8259 (UTF-8 only), nested at most MaxDepth deep.
//
// Hand-written rather than simdjson: simdjson's On-Demand reader passes over the members an
// event is not read for without checking them (it takes {"usage":tru}), and its validating DOM
// reader refuses valid numbers beyond a double (1e400, long integers) and reads a typical event
// more slowly than this one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace completion {

class EventJson {
  public:
    enum class Type : uint8_t { Null, False, True, Number, String, Array, Object };
    struct Node {
        Type type;
        bool escaped;  // a String holding backslash escapes
        bool ascii;    // a String whose text is plain ASCII
        uint32_t end;  // index of the first node after this value (and its contents)
        // A String's contents between the quotes; for any other value its JSON text.
        std::string_view text;
    };
    static constexpr int MaxDepth = 256;

    // Reads one JSON text (white space around it allowed). On failure the error says what and
    // where; the nodes are then meaningless.
    util::Error Parse(std::string_view text);

    // The nodes in document order; node 0 is the whole text. The contents of an array or an
    // object follow it: the elements, or each member's key (a String) followed by its value.
    const Node& At(uint32_t i) const { return nodes_[i]; }
    uint32_t Root() const { return 0; }

    // Calls fn(keyIndex, valueIndex) for each member of the object at `object`, in order.
    template <typename Fn>
    void ForEachMember(uint32_t object, Fn fn) const {
        for (uint32_t i = object + 1; i < nodes_[object].end; i = nodes_[i + 1].end) fn(i, i + 1);
    }
    // Calls fn(index) for each element of the array at `array`, in order.
    template <typename Fn>
    void ForEachElement(uint32_t array, Fn fn) const {
        for (uint32_t i = array + 1; i < nodes_[array].end; i = nodes_[i].end) fn(i);
    }

    // The text of a String node, escapes resolved.
    std::string Text(uint32_t i) const;
    void AppendText(uint32_t i, std::string& out) const;
    // The value of a Number node that is an integer (no fraction or exponent) within int64.
    std::optional<int64_t> Integer(uint32_t i) const;

  private:
    std::vector<Node> nodes_;
};

}  // namespace completion
