#include <glib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <thread>

#include "agents/agent_check.h"
#include "agents/agent_fields.h"
#include "agents/agents.h"
#include "agents/raw_json.h"
#include "mcp/agent_tools.h"
#include "util/json_read.h"
#include "util/log.h"
#include "util/text.h"
#include "util/util.h"

namespace agents {
namespace {

// Calls fn(index of the field, raw value) for each member of an object text whose key names
// one of the fields (util::MatchField). Members are taken in file order, so of two members
// naming one field the later wins. Anything but an object gives no call.
void forEachField(std::string_view object, std::span<const std::string_view> fields,
                  const std::function<void(size_t, std::string_view)>& fn) {
    auto members = ObjectMembers(object);
    if (!members) return;
    for (const RawMember& m : *members) {
        size_t field = util::MatchField(m.Key, fields);
        if (field != util::NoField) fn(field, m.Raw);
    }
}

// A member that is sent only when the file sets it: a value of the wrong type, like null,
// leaves it as it was.
template <typename T>
void readOptional(std::string_view raw, std::optional<T>& out, bool (*read)(std::string_view, T&)) {
    if (raw.starts_with('n')) return;  // null: the only value that begins so
    T value{};
    if (read(raw, value)) out = value;
}

// An object of texts (an entry's environment or header lines); members of another type are
// left out.
void decodeTextMap(std::string_view raw, std::map<std::string, std::string>& out) {
    auto members = ObjectMembers(raw);
    if (!members) return;
    out.clear();
    for (const RawMember& m : *members) {
        std::string value;
        if (!m.Raw.starts_with('n') && ReadRawString(m.Raw, value)) out[m.Key] = value;
    }
}

mcp::ServerEntry decodeMcpServer(const std::string& name, std::string_view raw) {
    mcp::ServerEntry entry;
    entry.Name = name;
    forEachField(raw, fields::McpServer, [&](size_t field, std::string_view value) {
        switch (field) {
            case 0:
                ReadRawString(value, entry.Command);
                break;
            case 1:
                ReadRawStringList(value, entry.Args);
                break;
            case 2:
                decodeTextMap(value, entry.Env);
                break;
            case 3:
                ReadRawString(value, entry.Cwd);
                break;
            case 4:
                ReadRawString(value, entry.Url);
                break;
            case 5:
                decodeTextMap(value, entry.Headers);
                break;
            case 6: {
                // Seconds; none above 0 means the default.
                double seconds = 0;
                if (ReadRawNumber(value, seconds) && seconds > 0 && seconds < 1e9)
                    entry.Timeout = std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
                break;
            }
            case 7:
                ReadRawBool(value, entry.Enabled);
                break;
        }
    });
    return entry;
}

// The "mcpServers" object: one entry per member, in file order (of two with one name the later
// wins, in the earlier's place). An entry with neither a command nor an address is left out.
void decodeMcpServers(std::string_view raw, std::vector<mcp::ServerEntry>& out) {
    auto members = ObjectMembers(raw);
    if (!members) return;
    std::vector<mcp::ServerEntry> entries;
    for (const RawMember& m : *members) {
        if (!ObjectMembers(m.Raw)) continue;
        mcp::ServerEntry entry = decodeMcpServer(m.Key, m.Raw);
        if (entry.Command.empty() && entry.Url.empty()) continue;
        auto same = std::find_if(entries.begin(), entries.end(),
                                 [&](const mcp::ServerEntry& e) { return e.Name == m.Key; });
        if (same != entries.end()) {
            *same = std::move(entry);
        } else {
            entries.push_back(std::move(entry));
        }
    }
    out = std::move(entries);
}

void decodeAgent(std::string_view text, AgentDefinition& definition) {
    forEachField(text, fields::Agent, [&](size_t field, std::string_view raw) {
        switch (field) {
            case 0:
                ReadRawString(raw, definition.Name);
                break;
            case 1:
                ReadRawString(raw, definition.Image);
                break;
            case 2:
                ReadRawString(raw, definition.GlobalID);
                break;
            case 3:
                ReadRawTextList(raw, definition.Widgets);
                break;
            case 4:
                ReadRawBool(raw, definition.Enabled);
                break;
            case 5:
                ReadRawString(raw, definition.Model);
                break;
            case 6:
                // A negative number means the default, like no number at all.
                if (ReadRawInt64(raw, definition.HistoryMessages) && definition.HistoryMessages < 0)
                    definition.HistoryMessages = -1;
                break;
            case 7:
                ReadRawString(raw, definition.System);
                break;
            case 8:
                readOptional<double>(raw, definition.Temperature, ReadRawNumber);
                break;
            case 9:
                readOptional<double>(raw, definition.TopP, ReadRawNumber);
                break;
            case 10:
                readOptional<int64_t>(raw, definition.MaxTokens, ReadRawInt64);
                break;
            case 11:
                decodeMcpServers(raw, definition.McpServers);
                break;
        }
    });
}

AgentFileSections decodeLoader(std::string_view text) {
    AgentFileSections al;
    forEachField(text, fields::Sections, [&](size_t field, std::string_view raw) {
        std::vector<std::string>* sections[] = {&al.Memory,      &al.Goals,      &al.BeforeSubmit,
                                                &al.AfterSubmit, &al.WhenResult, &al.WhenIdle};
        ReadRawTextList(raw, *sections[field]);
    });
    return al;
}

AgentMemory decodeMemory(std::string_view raw) {
    AgentMemory cell;
    forEachField(raw, fields::Memory, [&](size_t field, std::string_view value) {
        switch (field) {
            case 0:
                ReadRawString(value, cell.Name);
                break;
            case 1:
                ReadRawString(value, cell.Value);
                break;
            case 2:
                ReadRawInt64(value, cell.Size);
                break;
            case 3:
                ReadRawBool(value, cell.Dirty);
                break;
            case 4:
                ReadRawString(value, cell.OverflowBehavior);
                break;
        }
    });
    return cell;
}

AgentGoal decodeGoal(std::string_view raw) {
    AgentGoal goal;
    forEachField(raw, fields::Goal, [&](size_t field, std::string_view value) {
        ReadRawString(value, field == 0 ? goal.Name : goal.Description);
    });
    return goal;
}

// Sorts one key of a rule entry into its class by its exact text.
void storeRuleKey(AgentRule& rule, const std::string& key, std::string value) {
    if (key.starts_with("if-")) {
        rule.ConditionKey = key;
        rule.ConditionValue = std::move(value);
    } else if (key.starts_with("put-")) {
        rule.OutputCmdKey = key;
        rule.OutputCmdValue = std::move(value);
    } else if (key == "chain-level") {
        rule.ChainLevel = std::move(value);
    } else {
        rule.CommandKey = key;
        rule.CommandValue = std::move(value);
    }
}

bool hasJsonExtension(const std::string& name) {
    size_t dot = name.rfind('.');
    return dot != std::string::npos && name.compare(dot, std::string::npos, ".json") == 0;
}

std::string digestOf(std::string_view bytes) {
    gchar* hex = g_compute_checksum_for_data(
        G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string digest = hex ? hex : "";
    g_free(hex);
    return digest;
}

}  // namespace

AgentWidget DecodeAgentWidget(std::string_view raw, std::vector<std::string_view>* contents) {
    AgentWidget w;
    forEachField(raw, fields::Widget, [&](size_t field, std::string_view value) {
        switch (field) {
            case 0:
                ReadRawString(value, w.Type);
                break;
            case 1:
                ReadRawString(value, w.Title);
                break;
            case 2:
                ReadRawString(value, w.Size);
                break;
            case 3:
                ReadRawBool(value, w.Primary);
                break;
            case 4:
                ReadRawString(value, w.Action);
                break;
            case 5:
                ReadRawString(value, w.Memory);
                break;
            case 6:
                ReadRawStringList(value, w.Values);
                break;
            case 7:
                ReadRawStringList(value, w.Text);
                break;
            case 8:
                if (!contents) {
                    ReadRawTextList(value, w.Contents);
                } else if (auto elements = ArrayElements(value)) {
                    // The same reading as ReadRawTextList: an array replaces, anything
                    // else (null included) leaves the contents as they were.
                    *contents = std::move(*elements);
                }
                break;
        }
    });
    return w;
}

void LoadMemory(const AgentFileSections& al, AgentDefinition& definition) {
    std::vector<AgentMemory> cells;
    cells.reserve(al.Memory.size());
    for (const std::string& raw : al.Memory) cells.push_back(decodeMemory(raw));
    definition.Brain.Memory = std::move(cells);
}

void LoadGoals(const AgentFileSections& al, AgentDefinition& definition) {
    for (const std::string& raw : al.Goals) definition.Brain.AgentGoals.push_back(decodeGoal(raw));
}

void LoadRules(const std::vector<std::string>& raw, std::vector<AgentRule>& tgt) {
    for (const std::string& entry : raw) {
        AgentRule rule;
        if (auto members = ObjectMembers(entry)) {
            // Members in file order: of two keys of one class the later wins. A value that is
            // not a JSON string leaves its key out of the rule.
            for (const RawMember& m : *members) {
                std::string value;
                if (m.Raw.empty() || m.Raw[0] != '"' || !ReadRawString(m.Raw, value)) continue;
                storeRuleKey(rule, m.Key, std::move(value));
            }
        }
        tgt.push_back(std::move(rule));
    }
}

std::shared_ptr<const AgentDefinition> DecodeAgentDefinition(const std::string& file,
                                                             std::string_view bytes) {
    auto definition = std::make_shared<AgentDefinition>();
    definition->File = file;
    definition->Folder = util::DirName(file);
    definition->SourceDigest = digestOf(bytes);
    decodeAgent(bytes, *definition);
    if (!definition->Enabled) return nullptr;

    AgentFileSections al = decodeLoader(bytes);
    LoadMemory(al, *definition);
    LoadGoals(al, *definition);
    AgentBrain& brain = definition->Brain;
    LoadRules(al.BeforeSubmit, brain.BeforeSubmission);
    LoadRules(al.AfterSubmit, brain.AfterSubmission);
    LoadRules(al.WhenResult, brain.OnResults);
    LoadRules(al.WhenIdle, brain.WhenIdle);
    return definition;
}

std::unique_ptr<Agent> DecodeAgentFile(const std::string& file, std::string_view bytes) {
    std::shared_ptr<const AgentDefinition> definition = DecodeAgentDefinition(file, bytes);
    if (!definition) return nullptr;
    return std::make_unique<Agent>(std::move(definition));
}

std::optional<std::string> AgentPicturePath(const AgentDefinition& definition) {
    namespace fs = std::filesystem;
    if (definition.Image.empty() || definition.Folder.empty()) return std::nullopt;
    const std::string path = util::JoinPath({definition.Folder, definition.Image});
    // The name is joined lexically ("a/../b" is "b"); a name that leads out with "..", or a
    // symbolic link inside the folder that points out of it, is told by comparing where the
    // folder and the picture lead.
    std::error_code ec;
    const fs::path folder = fs::weakly_canonical(definition.Folder, ec);
    if (ec) return std::nullopt;
    const fs::path target = fs::weakly_canonical(path, ec);
    if (ec) return std::nullopt;
    auto [f, t] = std::mismatch(folder.begin(), folder.end(), target.begin(), target.end());
    if (f != folder.end() || t == target.end()) return std::nullopt;
    return path;
}

namespace {

// Never destroyed: the worker may still deliver to a retired agent while the process exits.
std::vector<std::unique_ptr<Agent>>& retiredAgents() {
    static auto* retired = new std::vector<std::unique_ptr<Agent>>();
    return *retired;
}

// One definition file of the folder as it was read: its definition, or the error that left it
// out, or neither (a file that is not enabled).
struct FolderFile {
    std::shared_ptr<const AgentDefinition> Loaded;
    std::optional<AgentFileError> Error;
};

// Reads one definition file and says what is wrong with it: one red line for an error that
// leaves it out, and one for each member a loaded agent skips.
FolderFile readAgentFile(const std::string& file, const std::string& name) {
    FolderFile out;
    auto leaveOut = [&](std::string message) {
        util::PrintRed(message);
        out.Error = AgentFileError{file, std::move(message)};
    };
    // Agent files are shared like themes: a FIFO must not stop the start and a huge file must
    // not fill memory.
    util::ReadResult content = util::ReadRegularFile(file, MaxAgentFileBytes);
    if (content.error) {
        leaveOut("Agent " + name + ": " + *content.error);
        return out;
    }
    const std::vector<AgentFileProblem> problems = CheckAgentFile(content.text);
    auto describe = [&](const AgentFileProblem& p) {
        return DescribeAgentFileProblem(name, content.text, p);
    };
    using Kind = AgentFileProblem::Kind;
    for (const AgentFileProblem& p : problems) {
        if (p.Type == Kind::Syntax || p.Type == Kind::NotAnObject) {
            leaveOut(describe(p));
            return out;
        }
    }
    out.Loaded = DecodeAgentDefinition(file, content.text);
    if (!out.Loaded) {
        // Not enabled: on purpose, unless an "enabled" member was skipped for its type.
        for (const AgentFileProblem& p : problems) {
            if (p.Type != Kind::Enabled) continue;
            leaveOut(describe(p));
            break;
        }
        return out;
    }
    for (const AgentFileProblem& p : problems) util::PrintRed(describe(p));
    return out;
}

// Every entry of the folder that may be a definition file: not a folder, named "*.json", in
// ascending byte order of names. None when the folder cannot be listed.
std::vector<std::string> definitionFileNames(const std::string& agentsFolder) {
    namespace fs = std::filesystem;
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(agentsFolder, ec);
    if (ec) return {};
    while (it != fs::directory_iterator()) {
        std::error_code typeError;
        bool isDir = it->symlink_status(typeError).type() == fs::file_type::directory;
        std::string name = it->path().filename().string();
        if (!isDir && hasJsonExtension(name)) names.push_back(std::move(name));
        it.increment(ec);
        if (ec) return {};
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A file name as messages show it: valid UTF-8 whatever bytes the name holds.
std::string displayName(const std::string& name) {
    gchar* shown = g_filename_display_name(name.c_str());
    std::string out = shown;
    g_free(shown);
    return out;
}

std::vector<FolderFile> readFolder(const std::string& agentsFolder) {
    std::vector<FolderFile> files;
    for (const std::string& name : definitionFileNames(agentsFolder))
        files.push_back(readAgentFile(util::JoinPath({agentsFolder, name}), displayName(name)));
    return files;
}

}  // namespace

std::vector<AgentFileError> AgentFileErrors;

void LoadAgents(const std::string& agentsFolder) {
    for (FolderFile& f : readFolder(agentsFolder)) {
        if (f.Loaded) Agents.push_back(std::make_unique<Agent>(std::move(f.Loaded)));
        if (f.Error) AgentFileErrors.push_back(std::move(*f.Error));
    }
}

std::vector<std::unique_ptr<Agent>> ReloadAgents(const std::string& agentsFolder) {
    std::vector<FolderFile> files = readFolder(agentsFolder);
    std::vector<std::unique_ptr<Agent>> previous = std::move(Agents);
    Agents.clear();
    AgentFileErrors.clear();
    for (FolderFile& f : files) {
        if (f.Error) AgentFileErrors.push_back(std::move(*f.Error));
        if (!f.Loaded) continue;
        // The same file with the same bytes: the agent that is running stays, with the
        // definition it has.
        auto same = std::find_if(previous.begin(), previous.end(), [&](const auto& old) {
            return old && old->Definition().File == f.Loaded->File &&
                   old->Definition().SourceDigest == f.Loaded->SourceDigest;
        });
        Agents.push_back(same != previous.end() ? std::move(*same)
                                                : std::make_unique<Agent>(std::move(f.Loaded)));
    }
    std::erase(previous, nullptr);
    return previous;
}

namespace {

// The threads that end retired agents' tool servers, each with whether it is done. A
// program that ends without StopAllToolServers still waits for them.
struct ServerStopper {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
};
struct ServerStoppers {
    std::vector<ServerStopper> list;
    ~ServerStoppers() { JoinAll(); }
    void JoinAll() {
        for (ServerStopper& s : list) s.thread.join();
        list.clear();
    }
};
ServerStoppers& serverStoppers() {
    static ServerStoppers stoppers;
    return stoppers;
}

}  // namespace

void RetireAgent(std::unique_ptr<Agent> agent) {
    if (!agent) return;
    agent->StopReply();
    // Its servers go now, on a thread of their own: ending a program or a session can take
    // seconds. The record itself lives on, unreachable.
    if (std::shared_ptr<mcp::AgentServers> servers = agent->ToolServers()) {
        servers->CancelAll();
        std::vector<ServerStopper>& stoppers = serverStoppers().list;
        std::erase_if(stoppers, [](ServerStopper& s) {
            if (!s.done->load()) return false;
            s.thread.join();
            return true;
        });
        auto done = std::make_shared<std::atomic<bool>>(false);
        stoppers.push_back({std::thread([servers, done] {
                                servers->StopAll();
                                done->store(true);
                            }),
                            done});
    }
    agent->ClearCallbacks();
    agent->ForgetChats();
    retiredAgents().push_back(std::move(agent));
}

void CancelAllToolServers() {
    for (const std::unique_ptr<Agent>& agent : Agents)
        if (agent->ToolServers()) agent->ToolServers()->CancelAll();
}

void StopAllToolServers() {
    serverStoppers().JoinAll();
    for (const std::unique_ptr<Agent>& agent : Agents) agent->StopToolServers();
    for (const std::unique_ptr<Agent>& agent : retiredAgents()) agent->StopToolServers();
}

}  // namespace agents
