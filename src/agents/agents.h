#pragma once
// Agent definitions (what a file says, shared read-only), running agents (a definition with
// its chats, memory and callbacks) and the process-wide registry of loaded agents.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "attach/attachment.h"
#include "completion/chat_versions.h"
#include "completion/completion.h"
#include "mcp/server_entry.h"
#include "util/error.h"

namespace mcp {
class AgentServers;
class AgentToolBox;
}  // namespace mcp

namespace agents {

// The longest text that memory expansion and the before-submit rules may build for one query
// (1 MiB). A longer text is never sent: expansion stops building at one byte past it.
inline constexpr size_t MaxExpandedQueryBytes = size_t{1} << 20;
// What the chat list is told about a query that expansion made longer than that.
inline constexpr const char* QueryTooLongReply =
    "The query is too long after its memory was filled in.";

// One memory cell as the definition file declares it: its name, size and overflow behaviour,
// and the value (and mark) it starts with. A running agent's cells hold their own values.
struct AgentMemory {
    std::string Name;
    std::string Value;
    int64_t Size = 0;
    bool Dirty = false;
    std::string OverflowBehavior;
};

struct AgentGoal {
    std::string Name;
    std::string Description;
};

// One rule.
struct AgentRule {
    std::string ConditionKey;
    std::string ConditionValue;
    std::string CommandKey;
    std::string CommandValue;
    std::string OutputCmdKey;
    std::string OutputCmdValue;
    std::string ChainLevel;
};

// One widget entry of an agent's page.
struct AgentWidget {
    std::string Type;
    std::string Title;
    std::string Size;
    bool Primary = false;
    std::string Action;
    std::string Memory;
    std::vector<std::string> Values;
    std::vector<std::string> Text;
    std::vector<std::string> Contents;  // raw JSON texts of nested entries
};
// Decodes one widget entry (raw JSON text); a text that is not an object gives an empty entry.
// With contents given, the nested entries are left there as views into raw instead of copied
// into Contents.
AgentWidget DecodeAgentWidget(std::string_view raw,
                              std::vector<std::string_view>* contents = nullptr);

// The raw sections of a definition file.
struct AgentFileSections {
    std::vector<std::string> Memory;
    std::vector<std::string> Goals;
    std::vector<std::string> BeforeSubmit;
    std::vector<std::string> AfterSubmit;
    std::vector<std::string> WhenResult;
    std::vector<std::string> WhenIdle;
};

struct AgentBrain {
    std::vector<AgentMemory> Memory;  // the declared cells, in file order
    std::vector<AgentGoal> AgentGoals;
    std::vector<AgentRule> BeforeSubmission;
    std::vector<AgentRule> AfterSubmission;
    std::vector<AgentRule> OnResults;
    std::vector<AgentRule> WhenIdle;
};

// What one definition file says. The loader builds it and nothing changes it afterwards, so
// it is shared read-only and read from any thread without a lock.
struct AgentDefinition {
    std::string Name;
    std::string Image;
    std::string GlobalID;
    std::vector<std::string> Widgets;  // raw JSON texts
    bool Enabled = false;
    // The agent's own model (empty: the one chosen in the settings) and how many earlier
    // messages its queries carry (-1: the default budget; 0: none).
    std::string Model;
    int64_t HistoryMessages = -1;
    // Standing instructions sent before the conversation (their $cell references expanded
    // as a query's are), and the sampling parameters its requests carry when set.
    std::string System;
    std::optional<double> Temperature;
    std::optional<double> TopP;
    std::optional<int64_t> MaxTokens;
    // The tool servers the file names ("mcpServers"), in file order. Nothing starts them
    // until the user has allowed each one.
    std::vector<mcp::ServerEntry> McpServers;
    AgentBrain Brain;
    std::string File;
    std::string Folder;
    // A digest of the definition file's bytes: a reload keeps an agent whose file still has it.
    std::string SourceDigest;
};

class Agent;
// Called after a delivered piece changed the chat list: the reply's ID and the agent.
using FnCompletionComplete = std::function<void(const std::string& id, Agent* agent)>;
// The memory-change notice: the agent and the memory name in normalised form.
using FnMemoryChanged = std::function<void(Agent* agent, const std::string& memoryName)>;
// Memory values collected from a page's widgets: memory name (exactly as written) -> value.
using MemoryMap = std::map<std::string, std::string>;

// A running agent: its definition and what changes while it runs (the chat list, the memory
// cells' values, the depth of the chain of supporting queries, the callbacks). That state is
// read and written only under the agent's lock, which is held for nothing else: never while a
// request is queued, a callback called, a line logged or a stream read. Any thread, unless a
// method says otherwise.
class Agent {
  public:
    // The agent starts with an empty chat list and the cells' declared values. No definition
    // counts as an empty one.
    explicit Agent(std::shared_ptr<const AgentDefinition> definition);
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    const AgentDefinition& Definition() const { return *definition_; }
    const std::shared_ptr<const AgentDefinition>& SharedDefinition() const { return definition_; }

    // Starts the agent with an empty chat list.
    void Activate();
    // Stops the reply being written for this agent and drops its requests still waiting
    // (supporting queries included).
    void StopReply();

    // The chat list.
    std::vector<completion::Chat> Chats() const;  // a copy
    size_t ChatCount() const;
    // Counts ForgetChats and ReplaceChats calls; a reply requested before the last one no
    // longer belongs in the chat list.
    uint64_t ChatGeneration() const;
    // Forgets the chat list, so that the next query starts a new conversation. Pieces of
    // replies requested before still reach the callback but no longer enter the chat list.
    void ForgetChats();
    // Forgets the chat list as ForgetChats does and puts chats in its place: a stored
    // conversation taken up again, with the versions it holds off the shown path (hidden and
    // shownOrder: see completion::ChatVersions::Reset).
    void ReplaceChats(std::vector<completion::Chat> chats,
                      std::vector<completion::HiddenChat> hidden = {},
                      std::unordered_map<std::string, int64_t> shownOrder = {});

    // Versions (completion::ChatVersions). Changing what is shown is for the main loop while
    // no reply of the agent's is on its way.
    // The entries off the shown path.
    std::vector<completion::HiddenChat> HiddenChats() const;
    bool HasHiddenChat(const std::string& id) const;
    size_t HiddenChatCount() const;
    // The version marks of shown, a copy of the chat list (empty: no entry has versions).
    std::vector<completion::VersionMark> VersionMarks(
        const std::vector<completion::Chat>& shown) const;
    // Shows version number of the entry at index, and what followed it. False when there is
    // no such version.
    bool ShowVersion(size_t index, size_t number);
    // Puts the hidden entry id on the shown path. False when it is not hidden.
    bool RevealChat(const std::string& id);
    // Asks again for the reply to the newest query, with the same history: the replies after
    // it become an earlier version, and the new reply takes their place. False when there is
    // no query or the completion queue refused it (the chat list then stays as it was).
    bool RegenerateReply();
    // Sends query as a new version of the query id: that query and what followed it are kept
    // as the earlier version. When id is no longer a shown query (another version or
    // conversation shows), query is sent as a new one. False when the queue refused it (the
    // chat list then stays as it was). attachments go with it as they go with RequestCompletion.
    bool EditQuery(const std::string& id, const std::string& query, const MemoryMap* memoryMap,
                   std::vector<attach::Attachment> attachments = {});

    // The callbacks (copies; unset when empty).
    FnCompletionComplete Callback() const;
    FnMemoryChanged MemoryChangedCallback() const;
    void SetCallback(FnCompletionComplete callback);
    void SetMemoryChangedCallback(FnMemoryChanged callback);
    // Unsets both at once.
    void ClearCallbacks();

    // How many supporting queries the current chain has raised.
    int64_t ChainDepth() const;

    // Tool servers. The agent's enabled "mcpServers" entries, each started the first time a
    // query of the agent's chat list wants its tools; null when the file names none.
    const std::shared_ptr<mcp::AgentServers>& ToolServers() const { return servers_; }
    // Which of ToolServers()->Entries() the user has allowed (a shorter list: the rest are
    // not). The chat-list queries sent after it offer only their tools. Main loop, before a
    // query is sent: the worker never waits for the user's answer.
    void SetAllowedToolServers(std::vector<bool> allowed);
    // Ends the tool servers for good: the agent leaves the registry or the program quits.
    void StopToolServers();

    // Memory.
    // The cells as declared, each with its value and mark now.
    std::vector<AgentMemory> MemoryCells() const;
    void ApplyMemory(const MemoryMap* memoryMap);
    void SetToMemory(const std::string& memoryName, const std::string& newString, bool isEnd);
    void MemoryChanged(const std::string& memoryName);
    std::string GetFromMemory(const std::string& memoryName) const;
    bool CompareMemoryNames(const std::string& firstName, const std::string& secondName) const;
    std::string LookUpMemory(const std::string& key) const;
    // Every "$" + cell name replaced by the cell's value, cell by cell in list order, except
    // that of two cells where one name begins with the other the longer is replaced first.
    // The result stops at MaxExpandedQueryBytes + 1 bytes: a longer one means "too long".
    std::string ReplaceMemoryReferencesWithMemoryContent(const std::string& query) const;

    // Request pipeline and rules.
    // Prepares and queues a query. False when the completion queue refused it (it is full
    // and the caller runs the main loop): nothing of the query stays in the chat list.
    // attachments (files the user chose for the query; rules and supporting queries never add
    // any) go with it: the entry's FullText is attach::BuildUserContent's text of the query
    // after its rules, UserText stays the query as typed, and the entry keeps them.
    bool RequestCompletion(const std::string& userQuery, const MemoryMap* memoryMap,
                           const std::string& chainLevel, const std::string& resultDestination,
                           std::vector<attach::Attachment> attachments = {});
    // Asks again for the reply to the newest query when that reply ended in an error
    // (RetryableQuery): the failed reply and its error leave the chat list, and the query is
    // sent again as it was sent before, with the same history. False when there is nothing to
    // ask again or the completion queue refused it (the chat list then stays as it was).
    bool RetryReply();
    void OnCompletionResultAvailable(const completion::Chat& result);
    // The same for a reply requested while the chat list was at `generation`.
    void OnCompletionResultAvailable(const completion::Chat& result, uint64_t generation);
    void OnCompletionCompleted(const completion::Chat& result);
    void RunSupportingQuery(const std::string& query, const std::string& targetMemory,
                            const std::string& thisQueryChainLevel);
    std::string ApplyBeforeSubmission(const std::string& query, const MemoryMap* memoryMap);
    std::string ExecCommand(const AgentRule& command, const std::string& prompt,
                            const std::string& targetMemory, const std::string& callerChainLevel);
    bool EvaluateCondition(const std::string& operation, const std::string& value1,
                           const std::string& value2) const;

  private:
    // A cell's value now; the cell itself is the definition's cell of the same index.
    struct CellValue {
        std::string Value;
        bool Dirty = false;
    };

    // supporting: raised by RunSupportingQuery, which has already counted it against the depth.
    bool queueRequest(const std::string& userQuery, const MemoryMap* memoryMap,
                      const std::string& chainLevel, const std::string& resultDestination,
                      bool supporting, std::vector<attach::Attachment> attachments = {});
    // The standing instructions with the cells' values now, and the sampling parameters.
    completion::RequestExtras requestExtras() const;
    // Queues the request for entry, whose history is the first count chats of generation.
    bool send(const completion::Chat& entry, size_t count, uint64_t generation,
              completion::RequestExtras extras);
    bool refuseTooLong(const std::string& userQuery, const std::string& chainLevel,
                       const std::string& resultDestination);
    // The tools of a chat-list request: none without servers.
    completion::RequestTools requestTools(uint64_t generation, const std::string& chainLevel);
    // A call's report, on the worker thread: its row in the chat list.
    void onToolCall(const completion::ToolCallReport& report, uint64_t generation,
                    const std::string& chainLevel, const mcp::AgentToolBox& box);

    const std::shared_ptr<const AgentDefinition> definition_;
    mutable std::mutex lock_;  // guards everything below
    std::vector<completion::Chat> chats_;
    completion::ChatVersions versions_;
    uint64_t chatGeneration_ = 0;
    std::vector<CellValue> cells_;
    int64_t chainDepth_ = 0;
    FnCompletionComplete callback_;
    FnMemoryChanged memoryChangedCallback_;
    std::vector<bool> allowedServers_;
    // The box of the newest chat-list request: the user's Stop reaches a server being started.
    std::weak_ptr<mcp::AgentToolBox> lastBox_;
    // Set once; not guarded (its own calls are thread-safe).
    const std::shared_ptr<mcp::AgentServers> servers_;
};

// The index of the newest query of chats when every entry after it is a reply that broke off,
// an error or a tool call's row (a system reply other than QueryTooLongReply), the last of them
// final: that reply can be asked for again. None otherwise.
std::optional<size_t> RetryableQuery(const std::vector<completion::Chat>& chats);

// The registry, in load order (ascending byte order of file names). It owns the agents; an
// agent lives as long as it is registered.
extern std::vector<std::unique_ptr<Agent>> Agents;

// The largest agent definition file or agent picture that is read (4 MiB).
inline constexpr size_t MaxAgentFileBytes = size_t{4} << 20;

// A definition file of the agents folder that is not loaded because of an error: it cannot be
// read, it is not well-formed JSON, its top-level value is no object, or its "enabled" member
// has the wrong type.
struct AgentFileError {
    std::string File;     // full path
    std::string Message;  // "Agent <file name>: line L, column C: <what is wrong>"
};
// The files the loads since the last reload left out because of an error, in load order.
extern std::vector<AgentFileError> AgentFileErrors;

// Reads every enabled definition file of the folder into the registry (appends). Only regular
// files of at most MaxAgentFileBytes are read. Each file left out because of an error is added
// to AgentFileErrors; it and each member skipped for its type in a file that loads get one red
// line on the console and in the log ("Agent <file name>: line L, column C: ...").
void LoadAgents(const std::string& agentsFolder);
// Reads the folder again and makes the registry and AgentFileErrors match it, in load order:
// an agent whose file is unchanged (the same path, the same bytes) stays as it is, with its
// chats and memory; a new or changed file gives a new agent. Returns the agents taken out of
// the registry (their file is gone, changed or no longer loads). The caller stops them, lets
// go of every pointer to them and hands them to RetireAgent. Main-loop thread.
std::vector<std::unique_ptr<Agent>> ReloadAgents(const std::string& agentsFolder);
// Takes an agent that is no longer registered out of service: its reply is stopped and its
// waiting requests dropped, its callbacks unset and its chats let go. The record itself lives
// on, unreachable, until the process ends: the worker may still be delivering a stopped reply
// to it, or hold a request it raised a moment ago. Its tool servers end on a thread of their
// own: the window does not wait for them.
void RetireAgent(std::unique_ptr<Agent> agent);
// Quitting, before the completion worker is joined: the tool servers of every agent give up
// what they are starting or listing, so the worker is not held by them. Any thread.
void CancelAllToolServers();
// Quitting: ends the tool servers of every agent, registered or retired, and waits for the
// servers of retired agents that were still ending. Call it once the completion worker has
// been joined.
void StopAllToolServers();
// Decodes the bytes of one definition file found at `file`; none when the definition is not
// enabled (or is not well-formed JSON).
std::shared_ptr<const AgentDefinition> DecodeAgentDefinition(const std::string& file,
                                                             std::string_view bytes);
// The same as a ready agent with an empty chat list.
std::unique_ptr<Agent> DecodeAgentFile(const std::string& file, std::string_view bytes);
void LoadMemory(const AgentFileSections& al, AgentDefinition& definition);
void LoadGoals(const AgentFileSections& al, AgentDefinition& definition);
void LoadRules(const std::vector<std::string>& raw, std::vector<AgentRule>& tgt);
Agent* FindAgentByID(const std::string& id);
// The full path of the agent's picture; none when it has none or its name leads out of the
// agent's folder (through "..", or a symbolic link that points elsewhere).
std::optional<std::string> AgentPicturePath(const AgentDefinition& definition);

}  // namespace agents
