#pragma once
// The models a chat-completions service offers: GET <address>/models, answered in the OpenAI
// list format {"object":"list","data":[{"id":...},...]} by OpenAI, llama.cpp's server, Ollama,
// vLLM and LM Studio alike.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace completion {

// The address used when none is set.
inline constexpr std::string_view DefaultServiceAddress = "https://api.openai.com/v1";

// The most ids a list keeps: a chooser of more is of no use to anyone, and some services list
// hundreds of thousands.
inline constexpr size_t MaxModelIds = 1000;

struct ModelList {
    // Sorted, each once, at most MaxModelIds: the first ones in that order.
    std::vector<std::string> Ids;
    // How many different ids the service listed; more than Ids holds when some were left out.
    size_t Total = 0;
    // Why there is no list: a short reason such as "status 401, Incorrect API key provided".
    util::Error Error;
};

// Asks the service at baseUrl (empty means DefaultServiceAddress; a trailing "/" is dropped)
// for its models, on the calling thread, over one connection that is closed afterwards. Only
// http and https are used, also for redirects. A loopback address is never reached through a
// proxy; any other follows the environment's proxy settings. The key, when not empty, is sent
// as "Authorization: Bearer <key>" and never appears in an error. The whole exchange takes at
// most `timeout`. Once *cancel (when given) is set, the exchange ends within about a second
// with an error.
ModelList ListModels(const std::string& baseUrl, const std::string& apiKey,
                     std::chrono::milliseconds timeout, const std::atomic<bool>* cancel = nullptr);

// The address as ListModels uses it: the default for an empty one, no trailing "/".
std::string ServiceAddress(std::string_view baseUrl);

// True for "localhost" and for addresses in 127.0.0.0/8 or ::1 (with or without brackets,
// also as an IPv4-mapped IPv6 address).
bool IsLoopbackHost(std::string_view host);

// True when a request to this address would carry the key unencrypted to another machine:
// plain http (also when libcurl guesses it for an address without a scheme) to a host that is
// not loopback.
bool SendsKeyInClear(std::string_view baseUrl);

// SendsKeyInClear and ListModels read addresses with libcurl, which is opened on its first use
// in the process, loading some two dozen libraries: tens of milliseconds that a window's main
// loop should not wait. True once it is open (or known to be missing), so that
// SendsKeyInClear answers at once. Any thread.
bool AddressReaderReady();
// Opens it on the calling thread, once per process (ListModels does so by itself).
void OpenAddressReader();

}  // namespace completion
