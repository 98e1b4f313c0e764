/*
 * Checks an agent definition file and lists each problem with a byte offset, a member path and a
 * message for the file's writer. CheckAgentFile first looks for a JSON syntax error; if it finds
 * one, it returns that single Syntax problem and checks nothing else. Otherwise a Checker walks
 * the well-formed file from the top object down through widgets, memory cells, goals, rules and
 * MCP servers. For each known member it runs the typed read and records a problem only when that
 * read fails. DescribeAgentFileProblem turns a problem's offset into a line and column in front of
 * the path and message.
 */
#include "agents/agent_check.h"

#include <cstdint>
#include <span>

#include "agents/agent_fields.h"
#include "agents/raw_json.h"
#include "util/text.h"

namespace agents {
namespace {

using Kind = AgentFileProblem::Kind;

// What a raw value is, in the words of the messages.
std::string kindOf(std::string_view raw) {
    // An empty view reads as "nothing"; otherwise only the first byte decides. This holds because
    // the walked file is well-formed, so a value starting with anything other than a quote, brace,
    // bracket, t, f or n is a number, such as -3 or 12.5.
    if (raw.empty()) return "nothing";
    switch (raw[0]) {
        case '"':
            return "a text";
        case '{':
            return "an object";
        case '[':
            return "an array";
        case 't':
            return "true";
        case 'f':
            return "false";
        case 'n':
            return "null";
        default:
            return "a number";
    }
}

// A null array or object is skipped without a report, so a member may be given as null instead of
// being left out.
bool isNull(std::string_view raw) {
    return raw == "null";
}

// Paths are built as the walk goes down, for example "widgets" and index 2 give "widgets[2]".
std::string indexed(const std::string& path, size_t index) {
    return path + "[" + std::to_string(index) + "]";
}

// A top-level key stays bare: member("", "name") is "name", while member("widgets[2]", "title") is
// "widgets[2].title".
std::string member(const std::string& path, const std::string& key) {
    return path.empty() ? key : path + "." + key;
}

// Walks a well-formed file, which is not checked again on the way down. Every raw value it
// looks at is a view into the file's bytes, so its place in the file is where the view begins.
class Checker {
  public:
    Checker(std::string_view file, std::vector<AgentFileProblem>& out) : file_(file), out_(out) {}

    void Agent(std::string_view raw);

  private:
    void report(std::string_view raw, const std::string& path, std::string what,
                Kind kind = Kind::Member) {
        // The offset is the distance from the file's first byte to where the view begins. A view
        // into any other buffer would not give a place in the file.
        out_.push_back(
            {kind, static_cast<size_t>(raw.data() - file_.data()), path, std::move(what)});
    }

    // The typed reads of the loader, one member each.
    void text(std::string_view raw, const std::string& path);
    void boolean(std::string_view raw, const std::string& path, Kind kind = Kind::Member);
    void integer(std::string_view raw, const std::string& path);
    void number(std::string_view raw, const std::string& path);
    void textList(std::string_view raw, const std::string& path);
    // An object whose every member is a text.
    void textMap(std::string_view raw, const std::string& path);
    // An array whose elements are checked by each(element, its path); false when raw is none.
    template <typename Each>
    void array(std::string_view raw, const std::string& path, Each each);
    // An element that must be an object: its members, or none after a report.
    std::optional<std::vector<RawMember>> object(std::string_view raw, const std::string& path);

    void widget(std::string_view raw, const std::string& path, int depth);
    void memoryCell(std::string_view raw, const std::string& path);
    void goal(std::string_view raw, const std::string& path);
    void rule(std::string_view raw, const std::string& path);
    void mcpServers(std::string_view raw, const std::string& path);

    std::string_view file_;
    std::vector<AgentFileProblem>& out_;
};

void Checker::text(std::string_view raw, const std::string& path) {
    // Only whether the read succeeds matters here; the decoded value is thrown away.
    std::string value;
    if (ReadRawString(raw, value)) return;
    // A text the loader cannot read: one with an escape of half a character.
    report(raw, path,
           raw.starts_with('"')
               ? std::string("this text holds a \\uD800 to \\uDFFF escape without its "
                             "other half")
               : "expected a text, found " + kindOf(raw));
}

void Checker::boolean(std::string_view raw, const std::string& path, Kind kind) {
    bool value = false;
    if (!ReadRawBool(raw, value))
        report(raw, path, "expected true or false, found " + kindOf(raw), kind);
}

void Checker::integer(std::string_view raw, const std::string& path) {
    int64_t value = 0;
    // A number that fails the int64 read either has a fraction or exponent, or has too many
    // digits.
    if (ReadRawInt64(raw, value)) return;
    if (kindOf(raw) != "a number") {
        report(raw, path, "expected a whole number, found " + kindOf(raw));
        return;
    }
    // "1e3" holds an exponent, so it is reported without " (too large)"; "99999999999999999999"
    // has none, so it gets the suffix.
    const bool whole = raw.find_first_of(".eE") == std::string_view::npos;
    // At most 32 bytes of the literal are quoted, with an ellipsis after longer ones, so a huge
    // number cannot flood the message.
    std::string shown(raw.substr(0, 32));
    if (raw.size() > 32) shown += "…";
    report(raw, path, "expected a whole number, found " + shown + (whole ? " (too large)" : ""));
}

void Checker::number(std::string_view raw, const std::string& path) {
    double value = 0;
    if (ReadRawNumber(raw, value)) return;
    if (kindOf(raw) != "a number") {
        report(raw, path, "expected a number, found " + kindOf(raw));
        return;
    }
    // A well-formed number that the double read refuses, such as 1e400, is reported as too large.
    std::string shown(raw.substr(0, 32));
    if (raw.size() > 32) shown += "…";
    report(raw, path, "expected a number, found " + shown + " (too large)");
}

template <typename Each>
void Checker::array(std::string_view raw, const std::string& path, Each each) {
    if (isNull(raw)) return;
    // Returns none when the value is not an array; that case is reported and no elements are
    // visited.
    auto elements = ElementsOfCheckedArray(raw);
    if (!elements) {
        report(raw, path, "expected an array, found " + kindOf(raw));
        return;
    }
    for (size_t i = 0; i < elements->size(); ++i) each((*elements)[i], indexed(path, i));
}

void Checker::textList(std::string_view raw, const std::string& path) {
    array(raw, path, [&](std::string_view e, const std::string& at) { text(e, at); });
}

void Checker::textMap(std::string_view raw, const std::string& path) {
    auto members = object(raw, path);
    if (!members) return;
    // Each member of the map must be a text, reported at a path such as
    // "mcpServers.local.env.HOME".
    for (const RawMember& m : *members) text(m.Raw, member(path, m.Key));
}

std::optional<std::vector<RawMember>> Checker::object(std::string_view raw,
                                                      const std::string& path) {
    // Null gives none without a report, so callers skip it quietly. Any other value that is not an
    // object also gives none, but after a report.
    if (isNull(raw)) return std::nullopt;
    auto members = MembersOfCheckedObject(raw);
    if (!members) report(raw, path, "expected an object, found " + kindOf(raw));
    return members;
}

void Checker::widget(std::string_view raw, const std::string& path, int depth) {
    auto members = object(raw, path);
    if (!members) return;
    for (const RawMember& m : *members) {
        const std::string at = member(path, m.Key);
        // MatchField's index picks the typed check, in the order of fields::Widget as labelled. A
        // key outside that list matches no case and is ignored.
        switch (util::MatchField(m.Key, fields::Widget)) {
            case 0:  // type
            case 1:  // title
            case 2:  // size
            case 4:  // action
            case 5:  // memory
                text(m.Raw, at);
                break;
            case 3:  // primary
                boolean(m.Raw, at);
                break;
            case 6:  // values
            case 7:  // text
                textList(m.Raw, at);
                break;
            case 8:  // contents, built down to the builder's depth
                array(m.Raw, at, [&](std::string_view e, const std::string& elementPath) {
                    // Top-level widgets start at depth 1, and elements below
                    // fields::MaxWidgetDepth are not descended into. Problems nested deeper than
                    // the builder goes are therefore never reported.
                    if (depth < fields::MaxWidgetDepth) widget(e, elementPath, depth + 1);
                });
                break;
        }
    }
}

void Checker::memoryCell(std::string_view raw, const std::string& path) {
    auto members = object(raw, path);
    if (!members) return;
    for (const RawMember& m : *members) {
        const std::string at = member(path, m.Key);
        switch (util::MatchField(m.Key, fields::Memory)) {
            case 0:  // Name
            case 1:  // Value
            case 4:  // Overflow
                text(m.Raw, at);
                break;
            case 2:  // Size
                integer(m.Raw, at);
                break;
            case 3:  // Dirty
                boolean(m.Raw, at);
                break;
        }
    }
}

void Checker::goal(std::string_view raw, const std::string& path) {
    auto members = object(raw, path);
    if (!members) return;
    for (const RawMember& m : *members) {
        // Every known goal key takes a text; unknown keys are ignored.
        if (util::MatchField(m.Key, fields::Goal) != util::NoField)
            text(m.Raw, member(path, m.Key));
    }
}

void Checker::rule(std::string_view raw, const std::string& path) {
    auto members = object(raw, path);
    if (!members) return;
    // Every member of a rule is one of its keys, and every key takes a text.
    for (const RawMember& m : *members) text(m.Raw, member(path, m.Key));
}

void Checker::mcpServers(std::string_view raw, const std::string& path) {
    auto servers = object(raw, path);
    if (!servers) return;
    for (const RawMember& server : *servers) {
        const std::string at = member(path, server.Key);
        auto members = object(server.Raw, at);
        // A server that is not an object is reported by object(), and the walk moves on to the
        // next server.
        if (!members) continue;
        for (const RawMember& m : *members) {
            const std::string field = member(at, m.Key);
            switch (util::MatchField(m.Key, fields::McpServer)) {
                case 0:  // command
                case 3:  // cwd
                case 4:  // url
                    text(m.Raw, field);
                    break;
                case 1:  // args
                    textList(m.Raw, field);
                    break;
                case 2:  // env
                case 5:  // headers
                    textMap(m.Raw, field);
                    break;
                case 6:  // timeout
                    number(m.Raw, field);
                    break;
                case 7:  // enabled
                    boolean(m.Raw, field);
                    break;
            }
        }
    }
}

void Checker::Agent(std::string_view raw) {
    auto members = MembersOfCheckedObject(raw);
    if (!members) {
        // The report points at the first non-blank byte rather than at leading whitespace. A
        // well-formed file holds a value, so such a byte exists.
        const std::string_view value = raw.substr(raw.find_first_not_of(" \t\r\n"));
        report(value, "", "expected an object holding the agent's members, found " + kindOf(value),
               Kind::NotAnObject);
        return;
    }
    for (const RawMember& m : *members) {
        const std::string& at = m.Key;
        // Each case continues the loop, so only keys outside fields::Agent reach the section match
        // below.
        switch (util::MatchField(m.Key, fields::Agent)) {
            case 0:  // name
            case 1:  // image
            case 2:  // globalID
            case 5:  // model
            case 7:  // system
                text(m.Raw, at);
                continue;
            case 8:  // temperature
            case 9:  // top_p
                number(m.Raw, at);
                continue;
            case 3:  // widgets
                array(m.Raw, at,
                      [&](std::string_view e, const std::string& path) { widget(e, path, 1); });
                continue;
            case 4:  // enabled
                // This member's problems carry the Enabled kind rather than Member, so they can be
                // told apart from other member problems.
                boolean(m.Raw, at, Kind::Enabled);
                continue;
            case 6:   // history
            case 10:  // max_tokens
                integer(m.Raw, at);
                continue;
            case 11:  // mcpServers
                mcpServers(m.Raw, at);
                continue;
        }
        // Keys matching neither list are ignored; rule entries of all four sections share one
        // check.
        switch (util::MatchField(m.Key, fields::Sections)) {
            case 0:  // memory
                array(m.Raw, at,
                      [&](std::string_view e, const std::string& path) { memoryCell(e, path); });
                break;
            case 1:  // goals
                array(m.Raw, at,
                      [&](std::string_view e, const std::string& path) { goal(e, path); });
                break;
            case 2:  // the four rule sections
            case 3:
            case 4:
            case 5:
                array(m.Raw, at,
                      [&](std::string_view e, const std::string& path) { rule(e, path); });
                break;
        }
    }
}

}  // namespace

std::vector<AgentFileProblem> CheckAgentFile(std::string_view bytes) {
    std::vector<AgentFileProblem> problems;
    // A syntax error ends the check with one Syntax problem. The Checker therefore only ever walks
    // well-formed bytes, which it relies on.
    if (std::optional<JsonSyntaxError> error = FindJsonSyntaxError(bytes)) {
        problems.push_back({Kind::Syntax, error->Offset, "", std::move(error->What)});
        return problems;
    }
    // The same bytes serve as both the file and the root value, so every offset is measured from
    // the file's start.
    Checker(bytes, problems).Agent(bytes);
    return problems;
}

std::string DescribeAgentFileProblem(const std::string& fileName, std::string_view bytes,
                                     const AgentFileProblem& problem) {
    // PositionAt turns the byte offset into the line and column shown to the file's writer.
    const TextPosition at = PositionAt(bytes, problem.Offset);
    std::string line = "Agent " + fileName + ": line " + std::to_string(at.Line) + ", column " +
                       std::to_string(at.Column) + ": ";
    if (!problem.Path.empty()) line += problem.Path + ": ";
    return line + problem.What;
}

}  // namespace agents
