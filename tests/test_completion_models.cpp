// Listing a service's models against the fake service on 127.0.0.1: the list formats that
// OpenAI and the local servers send, the failures the settings dialog shows, the request as
// sent, and the address rules (schemes, proxies, loopback).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "completion/model_list.h"
#include "fake_service.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// Ten seconds, far above what a local answer needs; only the stalled-answer test passes a shorter
// limit.
constexpr auto limit = std::chrono::milliseconds(10000);

// A script that answers once with the given status and the whole body as one unchunked JSON
// response.
Script jsonAnswer(int status, const std::string& body) {
    return {
        .Status = status, .Chunks = {{body}}, .ContentType = "application/json", .Chunked = false};
}

// Builds a list answer in the shape these tests treat as standard: an object whose data member is
// an array of model objects, each carrying its id.
std::string listOf(const std::vector<std::string>& ids) {
    nlohmann::json data = nlohmann::json::array();
    for (const auto& id : ids) {
        data.push_back({{"id", id},
                        {"object", "model"},
                        {"created", 1700000000},
                        {"owned_by", "organization-owner"}});
    }
    return nlohmann::json{{"object", "list"}, {"data", data}}.dump();
}

// Sets environment variables for one test and puts the old values back afterwards.
class EnvOverride {
  public:
    // Records the variable's current value, or its absence, before changing it; an empty optional
    // unsets the variable.
    void Set(const char* name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name);
        saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    // Restores in reverse order, so a variable set twice ends at the value it had before the first
    // Set. Setting x to a and then b saves the old value and then a. The reverse pass writes a,
    // then the old value.
    ~EnvOverride() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                unsetenv(it->first.c_str());
            }
        }
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Every proxy variable libcurl reads, pointed at `proxy`; no_proxy cleared.
void proxyEverything(EnvOverride& env, const std::string& proxy) {
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "ALL_PROXY", "HTTPS_PROXY"})
        env.Set(name, proxy);
    // Both spellings of no_proxy are removed, so no host escapes the proxy because of the caller's
    // environment.
    env.Set("no_proxy", std::nullopt);
    env.Set("NO_PROXY", std::nullopt);
}

TEST(ListModels, ReadsTheIdsOfAListAnswer) {
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::string> ids;
    };
    // Ids come back sorted with repeats removed. Entries whose id is not a non-empty text are
    // skipped, and only the data member is read. Total equals the kept count, since no list here
    // reaches the thousand cap.
    const Case cases[] = {
        {"one id", listOf({"gpt-4o"}), {"gpt-4o"}},
        {"several ids are sorted",
         listOf({"gpt-4o-mini", "gpt-4o", "o1-preview", "dall-e-3"}),
         {"dall-e-3", "gpt-4o", "gpt-4o-mini", "o1-preview"}},
        {"llama.cpp names a model by its file path, kept whole",
         listOf({"/models/llama-3-8b.Q4_K_M.gguf"}),
         {"/models/llama-3-8b.Q4_K_M.gguf"}},
        {"Ollama's names with tags",
         listOf({"llama3.1:8b", "qwen2.5-coder:latest"}),
         {"llama3.1:8b", "qwen2.5-coder:latest"}},
        {"an empty list", listOf({}), {}},
        {"entries without a text id are passed over, a repeated id shown once",
         R"({"object":"list","data":[{"id":"a"},{"id":7},{"object":"model"},"b",null,)"
         R"({"id":""},{"id":"a"},{"id":"c"}]})",
         {"a", "c"}},
        {"members other than data do not matter",
         R"({"data":[{"id":"x"}],"models":[{"id":"y"}]})",
         {"x"}},
    };
    // One service serves every case, and each PushScript queues the answer for the next request.
    FakeService service;
    for (const Case& c : cases) {
        service.PushScript(jsonAnswer(200, c.body));
        completion::ModelList list = completion::ListModels(service.BaseUrl(), "sk-test", limit);
        EXPECT_FALSE(list.Error) << c.name << ": " << list.Error.value_or("");
        EXPECT_EQ(list.Ids, c.ids) << c.name;
        EXPECT_EQ(list.Total, c.ids.size()) << c.name << ": nothing was left out";
    }
}

// Some services list hundreds of thousands of models; a list keeps the first thousand in
// sorted order and says how many there were.
TEST(ListModels, AVeryLongListKeepsTheFirstThousandSortedAndCountsTheRest) {
    // Ids run from m-4999 down to m-0000 with every hundredth one repeated, so 5050 entries hold
    // 5000 distinct ids. Zero padding to four digits makes text order match number order, so the
    // first thousand after sorting are m-0000 to m-0999.
    std::vector<std::string> ids;
    for (int i = 4999; i >= 0; --i) {
        char id[16];
        std::snprintf(id, sizeof id, "m-%04d", i);
        ids.push_back(id);
        if (i % 100 == 0) ids.push_back(id);  // repeated ids count once
    }
    FakeService service;
    service.PushScript(jsonAnswer(200, listOf(ids)));
    completion::ModelList list = completion::ListModels(service.BaseUrl(), "", limit);
    ASSERT_FALSE(list.Error) << *list.Error;
    // Total counts distinct ids over the whole answer, not only the kept ones.
    EXPECT_EQ(list.Total, 5000u);
    ASSERT_EQ(list.Ids.size(), completion::MaxModelIds);
    ASSERT_EQ(completion::MaxModelIds, 1000u);
    EXPECT_TRUE(std::is_sorted(list.Ids.begin(), list.Ids.end()));
    // Sorted, with no two neighbours equal, means no id appears twice.
    EXPECT_EQ(std::adjacent_find(list.Ids.begin(), list.Ids.end()), list.Ids.end());
    EXPECT_EQ(list.Ids.front(), "m-0000");
    EXPECT_EQ(list.Ids.back(), "m-0999");
}

TEST(ListModels, AFailureSaysWhy) {
    struct Case {
        const char* name;
        Script answer;
        std::string error;
    };
    // Error texts as the user sees them. A failing status is followed by the service's message or
    // by a short plain-text body. HTML or an error without a message gives the status alone.
    // Bodies that cannot be read as a model list get fixed texts.
    const Case cases[] = {
        {"a refused key: status and the service's message",
         jsonAnswer(401, ErrorObject("Incorrect API key provided")),
         "status 401, Incorrect API key provided"},
        {"an error given as a bare text", jsonAnswer(403, R"({"error":"Forbidden"})"),
         "status 403, Forbidden"},
        {"a short plain-text answer is quoted",
         {.Status = 404,
          .Chunks = {{"404 page not found\n"}},
          .ContentType = "text/plain",
          .Chunked = false},
         "status 404, 404 page not found"},
        {"an HTML page is not quoted",
         {.Status = 502,
          .Chunks = {{"<html><body>Bad Gateway</body></html>"}},
          .ContentType = "text/html",
          .Chunked = false},
         "status 502"},
        {"an error without a message", jsonAnswer(500, R"({"error":{"code":1}})"), "status 500"},
        {"a body that is not JSON",
         {.Status = 200, .Chunks = {{"<html>welcome</html>"}}, .ContentType = "text/html"},
         "the answer is not JSON"},
        {"a truncated JSON body", jsonAnswer(200, R"({"object":"list","data":[{"id":"a"})"),
         "the answer is not JSON"},
        {"JSON nested without end", jsonAnswer(200, std::string(100000, '[')),
         "the answer is not JSON"},
        {"JSON without a list", jsonAnswer(200, R"({"object":"list"})"),
         "the answer holds no model list"},
        {"data that is not a list", jsonAnswer(200, R"({"data":{"id":"a"}})"),
         "the answer holds no model list"},
        {"a list at the top", jsonAnswer(200, R"([{"id":"a"}])"), "the answer holds no model list"},
        {"an error object in a 200 answer",
         jsonAnswer(200, ErrorObject("model listing is disabled")),
         "the service answered with an error: model listing is disabled"},
        {"an endless answer is cut off",
         {.Status = 200, .Chunks = {{std::string(9 << 20, ' ')}}, .ContentType = "text/plain"},
         "the answer is longer than 8 MiB"},
        {"a redirect to ftp is not followed",
         {.Status = 302,
          .Chunks = {},
          .ContentType = "text/plain",
          .Chunked = false,
          .Headers = {{"Location", "ftp://127.0.0.1/models"}}},
         "the service redirected to an address that is not http or https"},
    };
    FakeService service;
    for (const Case& c : cases) {
        // The 9 << 20 byte body is 9 MiB, one MiB past the cap its error names.
        service.PushScript(c.answer);
        completion::ModelList list = completion::ListModels(service.BaseUrl(), "sk-test", limit);
        // Every failure must also leave Ids empty and must never contain the key.
        ASSERT_TRUE(list.Error) << c.name;
        EXPECT_EQ(*list.Error, c.error) << c.name;
        EXPECT_TRUE(list.Ids.empty()) << c.name;
        EXPECT_EQ(list.Error->find("sk-test"), std::string::npos) << c.name;
    }
}

// Each call must send exactly one GET with an empty body to the address path plus /models, with a
// Bearer header only when a key is given.
TEST(ListModels, SendsOneGetToTheModelsPathWithTheKey) {
    FakeService service;
    service.SetScript(jsonAnswer(200, listOf({"m"})));
    const std::string base = service.BaseUrl();
    struct Case {
        std::string address;
        std::string key;
        std::string path;
        std::string authorization;  // empty: no Authorization header at all
    };
    // A trailing slash on the address is dropped before /models is added, and an address with no
    // path gives /models at the root.
    const Case cases[] = {
        {base, "sk-abc123", "/v1/models", "Bearer sk-abc123"},
        {base + "/", "sk-abc123", "/v1/models", "Bearer sk-abc123"},
        {"http://127.0.0.1:" + std::to_string(service.Port()), "k", "/models", "Bearer k"},
        {base, "", "/v1/models", ""},
    };
    // The service keeps every request made to it, so seen indexes the one this case added.
    size_t seen = 0;
    for (const Case& c : cases) {
        completion::ModelList list = completion::ListModels(c.address, c.key, limit);
        EXPECT_FALSE(list.Error) << c.address << ": " << list.Error.value_or("");
        auto requests = service.Requests();
        ASSERT_EQ(requests.size(), seen + 1) << c.address;
        const RecordedRequest& r = requests[seen++];
        EXPECT_EQ(r.Method, "GET") << c.address;
        EXPECT_EQ(r.Path, c.path) << c.address;
        EXPECT_EQ(r.Body, "") << c.address;
        EXPECT_EQ(r.HasHeader("Authorization"), !c.authorization.empty()) << c.address;
        EXPECT_EQ(r.Header("Authorization"), c.authorization) << c.address;
    }
}

// A Location pointing to another path on the same http service is followed with a second GET.
TEST(ListModels, ARedirectToAnotherHttpPathIsFollowed) {
    FakeService service;
    service.PushScript({.Status = 301,
                        .Chunks = {},
                        .ContentType = "text/plain",
                        .Chunked = false,
                        .Headers = {{"Location", "/v2/models"}}});
    service.PushScript(jsonAnswer(200, listOf({"moved"})));
    completion::ModelList list = completion::ListModels(service.BaseUrl(), "sk-test", limit);
    EXPECT_FALSE(list.Error) << list.Error.value_or("");
    EXPECT_EQ(list.Ids, std::vector<std::string>{"moved"});
    auto requests = service.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // The second request went to the path named by Location.
    EXPECT_EQ(requests[1].Path, "/v2/models");
}

// Keys holding a CR, LF or NUL byte are refused before any connection is made, and the error never
// repeats the key.
TEST(ListModels, AKeyThatWouldBreakTheHeaderIsNotSent) {
    FakeService service;
    service.SetScript(jsonAnswer(200, listOf({"m"})));
    for (const std::string& key : std::vector<std::string>{"sk-abc\r\nX-Injected: 1", "sk-abc\n",
                                                           std::string("sk-abc\0x", 8)}) {
        completion::ModelList list = completion::ListModels(service.BaseUrl(), key, limit);
        ASSERT_TRUE(list.Error);
        EXPECT_EQ(list.Error->find("sk-abc"), std::string::npos);
    }
    // None of the three keys led to any request reaching the service.
    EXPECT_EQ(service.RequestCount(), 0u);
}

TEST(ListModels, AStalledAnswerEndsAtTheTimeLimit) {
    FakeService service;
    for (bool headersSent : {false, true}) {
        // Silence before the status line, and silence after a partial body.
        Script stalled{.Status = 200,
                       .Chunks = {{headersSent ? R"({"data":[)" : ""}},
                       .End = Ending::Stall,
                       .ContentType = "application/json"};
        service.PushScript(stalled);
        auto start = std::chrono::steady_clock::now();
        completion::ModelList list = completion::ListModels(service.BaseUrl(), "k", 400ms);
        auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(list.Error) << headersSent;
        EXPECT_EQ(*list.Error, "no answer within 400 ms") << headersSent;
        // The call must end no earlier than 350 ms and well before 5 s: the limit, not the
        // service, ends it, with room left for a slow machine.
        EXPECT_GE(took, 350ms) << headersSent;
        EXPECT_LT(took, 5s) << headersSent;
    }
    // A limit in whole seconds reads as seconds.
    service.PushScript({.Status = 200, .Chunks = {}, .End = Ending::Stall});
    completion::ModelList list = completion::ListModels(service.BaseUrl(), "k", 1s);
    // A limit in whole seconds is reported as "1 s", where the sub-second limit above read "400
    // ms".
    EXPECT_EQ(list.Error.value_or(""), "no answer within 1 s");
}

TEST(ListModels, ARefusedConnectionNamesTheAddress) {
    // The test relies on nothing listening on this port, so the connection is refused and the
    // message names the host and port.
    const int port = UnusedPort();
    completion::ModelList list =
        completion::ListModels("http://127.0.0.1:" + std::to_string(port) + "/v1", "k", limit);
    ASSERT_TRUE(list.Error);
    EXPECT_EQ(*list.Error,
              "cannot connect to 127.0.0.1 port " + std::to_string(port) + ": connection refused");
}

TEST(ListModels, OnlyHttpAndHttpsAddressesAreUsed) {
    FakeService service;
    service.SetScript(jsonAnswer(200, listOf({"m"})));
    const std::string port = std::to_string(service.Port());
    struct Case {
        std::string address;
        std::string error;
    };
    // The scheme is checked in any letter case, and the error names it in lower case with its
    // colon. Addresses that do not parse get their own message. All of these are refused before
    // any request is sent.
    const Case cases[] = {
        {"ftp://127.0.0.1:" + port + "/v1", "only http and https addresses can be used, not ftp:"},
        {"file:///etc", "only http and https addresses can be used, not file:"},
        {"FILE:///etc", "only http and https addresses can be used, not file:"},
        {"gopher://127.0.0.1:" + port, "only http and https addresses can be used, not gopher:"},
        {"telnet://127.0.0.1:" + port, "only http and https addresses can be used, not telnet:"},
        {"http://", "the address is not a valid web address"},
        {"http://exa mple/v1", "the address is not a valid web address"},
    };
    for (const Case& c : cases) {
        completion::ModelList list = completion::ListModels(c.address, "sk-test", limit);
        EXPECT_EQ(list.Error.value_or("<none>"), c.error) << c.address;
    }
    EXPECT_EQ(service.RequestCount(), 0u);

    // Upper-case schemes and an address without one (libcurl takes it as http) are fine.
    for (const std::string& address :
         {"HTTP://127.0.0.1:" + port + "/v1", "127.0.0.1:" + port + "/v1"}) {
        // Both calls reach the running service, so the upper-case scheme and the missing one are
        // both taken as http.
        completion::ModelList list = completion::ListModels(address, "sk-test", limit);
        EXPECT_FALSE(list.Error) << address << ": " << list.Error.value_or("");
        EXPECT_EQ(list.Ids, std::vector<std::string>{"m"}) << address;
    }
}

TEST(ListModels, LoopbackIsReachedDirectlyWhateverTheProxySettings) {
    FakeService service;
    service.SetScript(jsonAnswer(200, listOf({"local-model"})));
    EnvOverride env;
    proxyEverything(env, "http://127.0.0.1:" + std::to_string(UnusedPort()));
    const std::string port = std::to_string(service.Port());
    for (const std::string& address :
         {"http://127.0.0.1:" + port + "/v1", "http://localhost:" + port + "/v1"}) {
        completion::ModelList list = completion::ListModels(address, "k", limit);
        EXPECT_FALSE(list.Error) << address << ": " << list.Error.value_or("");
        EXPECT_EQ(list.Ids, std::vector<std::string>{"local-model"}) << address;
    }
}

TEST(ListModels, OtherHostsFollowTheEnvironmentsProxy) {
    // The proxy is a fake service too: a request for a host that does not exist reaches it,
    // which shows the proxy setting was kept (and nothing left this machine).
    FakeService proxy;
    // The proxy service answers whatever request reaches it with this list.
    proxy.SetScript(jsonAnswer(200, listOf({"via-proxy"})));
    EnvOverride env;
    proxyEverything(env, "http://127.0.0.1:" + std::to_string(proxy.Port()));
    completion::ModelList list =
        completion::ListModels("http://models.example.invalid/v1", "sk-test", limit);
    EXPECT_FALSE(list.Error) << list.Error.value_or("");
    EXPECT_EQ(list.Ids, std::vector<std::string>{"via-proxy"});
    auto requests = proxy.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // The Host header still names the requested host, so the request arrived at the proxy
    // addressed to that host.
    EXPECT_EQ(requests[0].Header("Host"), "models.example.invalid");

    // A dead proxy is named as what could not be reached.
    const int dead = UnusedPort();
    // Only http_proxy changes. The expected error shows that this http address now goes through
    // it, and that the message names the proxy rather than the requested host.
    env.Set("http_proxy", "http://127.0.0.1:" + std::to_string(dead));
    list = completion::ListModels("http://models.example.invalid/v1", "sk-test", limit);
    EXPECT_EQ(list.Error.value_or(""),
              "cannot connect to 127.0.0.1 port " + std::to_string(dead) + ": connection refused");
}

// An empty address becomes the default service address, and a trailing slash is removed; an
// address without one is kept as it is.
TEST(ServiceAddress, DefaultsAndDropsATrailingSlash) {
    EXPECT_EQ(completion::ServiceAddress(""), "https://api.openai.com/v1");
    EXPECT_EQ(completion::ServiceAddress("http://127.0.0.1:8080/v1/"), "http://127.0.0.1:8080/v1");
    EXPECT_EQ(completion::ServiceAddress("http://127.0.0.1:8080/v1"), "http://127.0.0.1:8080/v1");
}

TEST(SendsKeyInClear, OnlyPlainHttpToAnotherMachine) {
    struct Case {
        const char* address;
        bool clear;
    };
    const Case cases[] = {
        {"", false},  // the default address is https
        {"https://api.openai.com/v1", false},
        {"https://192.168.1.20:8443/v1", false},
        {"http://127.0.0.1:8080/v1", false},
        {"http://127.1.2.3:8080/v1", false},
        {"http://localhost:11434/v1", false},
        {"http://LocalHost:11434/v1", false},
        {"http://[::1]:8000/v1", false},
        {"http://[::ffff:127.0.0.1]:8000/v1", false},
        {"http://192.168.1.20:11434/v1", true},
        {"http://10.0.0.5/v1", true},
        {"HTTP://llm.example.com/v1", true},
        {"http://[2001:db8::1]:8000/v1", true},
        {"http://128.0.0.1/v1", true},
        {"http://localhost.example.com/v1", true},
        {"http://127.0.0.1.example.com/v1", true},
        {"llm.example.com:8000/v1", true},  // no scheme: libcurl takes http
        {"localhost:8000/v1", false},
        {"ftp://llm.example.com", false},  // never used at all
    };
    for (const Case& c : cases) {
        EXPECT_EQ(completion::SendsKeyInClear(c.address), c.clear) << c.address;
    }
}

}  // namespace
