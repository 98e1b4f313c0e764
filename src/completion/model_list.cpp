#include "completion/model_list.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "completion/transfer.h"
#include "util/json_read.h"
#include "util/text.h"

namespace completion {
namespace {

// A model list is a few kilobytes; a service that sends more than this is not answering the
// question, and memory must not grow without end.
constexpr size_t maxBody = 8 << 20;
// Deeper answers are refused before they are parsed (as the reply reader does for errors).
constexpr int maxDepth = 256;

struct Body {
    std::string text;
    bool tooLong = false;
};

size_t onWrite(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    size_t n = size * count;
    if (body->text.size() + n > maxBody) {
        body->tooLong = true;
        return 0;  // anything but n ends the transfer
    }
    body->text.append(data, n);
    return n;
}

// libcurl calls this at least about once a second, also while nothing arrives.
int onProgress(void* cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(cancel)->load() ? 1 : 0;  // 1 aborts
}

struct UrlParts {
    bool valid = false;
    std::string scheme;  // lower case
    std::string host;    // IPv6 addresses in brackets, as libcurl gives them
};

// Reads an address the way libcurl will when it is handed to CURLOPT_URL: an address without
// a scheme gets the one libcurl guesses (http for most).
UrlParts parseUrl(const curl::Api& api, const std::string& url) {
    UrlParts parts;
    std::unique_ptr<CURLU, decltype(api.url_cleanup)> handle(api.url(), api.url_cleanup);
    if (!handle) return parts;
    if (api.url_set(handle.get(), CURLUPART_URL, url.c_str(),
                    CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return parts;
    parts.valid = true;
    char* text = nullptr;
    if (api.url_get(handle.get(), CURLUPART_SCHEME, &text, 0) == CURLUE_OK) {
        parts.scheme = util::LowerCase(text);
        api.free(text);
    }
    text = nullptr;
    if (api.url_get(handle.get(), CURLUPART_HOST, &text, 0) == CURLUE_OK) {
        parts.host = text;
        api.free(text);
    }
    return parts;
}

std::string duration(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

// The message of an error answer: {"error":{"message":...}}, or {"error":"..."} as some local
// servers send it.
std::optional<std::string> errorMessageOf(const util::Json& answer) {
    if (!answer.is_object()) return std::nullopt;
    auto error = answer.find("error");
    if (error == answer.end()) return std::nullopt;
    if (error->is_string()) return error->get<std::string>();
    if (!error->is_object()) return std::nullopt;
    auto message = error->find("message");
    if (message == error->end() || !message->is_string()) return std::nullopt;
    return message->get<std::string>();
}

std::optional<util::Json> parseAnswer(const std::string& body) {
    if (util::JsonNestedDeeperThan(body, maxDepth)) return std::nullopt;
    return util::ParseJson(body);
}

// A plain-text error answer (such as "404 page not found") is worth showing when it is short;
// an HTML page is not.
std::string plainTextOf(const std::string& body) {
    std::string text = util::ValidUtf8(body);
    size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos || text[start] == '<' || text[start] == '{') return {};
    size_t end = text.find_first_of("\r\n", start);
    text = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (text.size() > 200) return {};
    return text;
}

util::Error statusError(long status, const std::string& body) {
    std::string message = "status " + std::to_string(status);
    std::optional<std::string> said;
    if (auto answer = parseAnswer(body)) {
        said = errorMessageOf(*answer);
    } else {
        std::string text = plainTextOf(body);
        if (!text.empty()) said = text;
    }
    if (said && !said->empty()) message += ", " + *said;
    return util::MakeError(message);
}

ModelList readList(const std::string& body) {
    ModelList list;
    auto answer = parseAnswer(body);
    if (!answer) {
        list.Error = "the answer is not JSON";
        return list;
    }
    if (auto said = errorMessageOf(*answer)) {
        list.Error = "the service answered with an error: " + *said;
        return list;
    }
    auto data = answer->is_object() ? answer->find("data") : answer->end();
    if (!answer->is_object() || data == answer->end() || !data->is_array()) {
        list.Error = "the answer holds no model list";
        return list;
    }
    for (const util::Json& model : *data) {
        if (!model.is_object()) continue;
        auto id = model.find("id");
        if (id == model.end() || !id->is_string()) continue;
        std::string text = id->get<std::string>();
        if (!text.empty()) list.Ids.push_back(std::move(text));
    }
    std::sort(list.Ids.begin(), list.Ids.end());
    list.Ids.erase(std::unique(list.Ids.begin(), list.Ids.end()), list.Ids.end());
    list.Total = list.Ids.size();
    if (list.Ids.size() > MaxModelIds) {
        list.Ids.resize(MaxModelIds);
        list.Ids.shrink_to_fit();
    }
    return list;
}

// What could not be reached: libcurl names it in its message ("Failed to connect to <host>
// port <port> after ..."), and when a proxy is used that is the proxy, which the address
// alone would not tell. Without that message, the address's host.
std::string connectFailure(const Transfer& transfer, const UrlParts& parts) {
    std::string where = parts.host;
    std::string_view text(transfer.ErrorText());
    const std::string_view lead = "connect to ";
    if (size_t start = text.find(lead); start != std::string_view::npos) {
        start += lead.size();
        size_t portAt = text.find(" port ", start);
        if (portAt != std::string_view::npos) {
            size_t digits = portAt + 6;
            size_t end = digits;
            while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
            if (end > digits) where = std::string(text.substr(start, end - start));
        }
    }
    long osErrno = 0;
    transfer.Api().easy_getinfo(transfer.Handle(), CURLINFO_OS_ERRNO, &osErrno);
    std::string why;
    switch (osErrno) {
        case ECONNREFUSED:
            why = ": connection refused";
            break;
        case ENETUNREACH:
            why = ": network unreachable";
            break;
        case EHOSTUNREACH:
            why = ": host unreachable";
            break;
        default:
            break;
    }
    return "cannot connect to " + where + why;
}

bool hasControlCharacter(std::string_view text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

// Why the address or the key cannot be used for a request; nothing when both can.
util::Error refusal(const UrlParts& parts, const std::string& apiKey) {
    if (parts.valid && parts.scheme != "http" && parts.scheme != "https")
        return "only http and https addresses can be used, not " + parts.scheme + ":";
    if (!parts.valid || parts.host.empty()) return "the address is not a valid web address";
    // A line break in the key would end the header and start another one.
    if (hasControlCharacter(apiKey))
        return "the key holds a line break or another control character";
    return std::nullopt;
}

// Runs transfer as a GET whose answer goes to body, all within timeout, redirects followed;
// a set cancel flag stops it within about a second.
CURLcode get(Transfer& transfer, std::chrono::milliseconds timeout, Body& body,
             const std::atomic<bool>* cancel) {
    const curl::Api& api = transfer.Api();
    CURL* h = transfer.Handle();
    api.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    api.easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    api.easy_setopt(h, CURLOPT_HTTPGET, 1L);
    api.easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
    api.easy_setopt(h, CURLOPT_WRITEDATA, &body);
    api.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    if (cancel) {
        api.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        api.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
        api.easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(cancel));
    }
    return transfer.Perform();
}

// The message for a transfer that ended with code (not CURLE_OK).
std::string transferError(CURLcode code, const Transfer& transfer, const UrlParts& parts,
                          std::chrono::milliseconds timeout, const Body& body,
                          const std::string& connectError) {
    switch (code) {
        case CURLE_ABORTED_BY_CALLBACK:
            return "the fetch was stopped";
        case CURLE_OPERATION_TIMEDOUT:
            return "no answer within " + duration(timeout);
        case CURLE_COULDNT_CONNECT:
            return connectError;
        case CURLE_UNSUPPORTED_PROTOCOL:
            // The address itself was checked before, so only a redirect leads here.
            return "the service redirected to an address that is not http or https";
        case CURLE_COULDNT_RESOLVE_HOST:
            return "cannot find the host " + parts.host;
        case CURLE_WRITE_ERROR:
            if (body.tooLong)
                return "the answer is longer than " + std::to_string(maxBody >> 20) + " MiB";
            [[fallthrough]];
        default:
            return transfer.Failure(code);
    }
}

}  // namespace

std::string ServiceAddress(std::string_view baseUrl) {
    std::string address(baseUrl.empty() ? DefaultServiceAddress : baseUrl);
    if (!address.empty() && address.back() == '/') address.pop_back();
    return address;
}

bool IsLoopbackHost(std::string_view host) {
    if (util::EqualFold(host, "localhost")) return true;
    std::string address(host);
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool SendsKeyInClear(std::string_view baseUrl) {
    const curl::Api* api = curl::Load();
    if (!api) return false;
    UrlParts parts = parseUrl(*api, ServiceAddress(baseUrl));
    return parts.valid && parts.scheme == "http" && !IsLoopbackHost(parts.host);
}

bool AddressReaderReady() {
    return curl::Loaded();
}

void OpenAddressReader() {
    curl::Load();
}

ModelList ListModels(const std::string& baseUrl, const std::string& apiKey,
                     std::chrono::milliseconds timeout, const std::atomic<bool>* cancel) {
    ModelList list;
    const curl::Api* api = curl::Load();
    if (!api) {
        list.Error = "libcurl cannot be loaded";
        return list;
    }
    const std::string address = ServiceAddress(baseUrl);
    // The address as typed is checked: "/models" would make a host of it in "http://".
    const UrlParts parts = parseUrl(*api, address);
    if (auto refused = refusal(parts, apiKey)) {
        list.Error = refused;
        return list;
    }
    std::vector<std::string> headers = {"Accept: application/json"};
    if (!apiKey.empty()) headers.push_back("Authorization: Bearer " + apiKey);
    Transfer transfer(address + "/models", headers, timeout);
    if (transfer.Error()) {
        list.Error = transfer.Error();
        return list;
    }
    Body body;
    const CURLcode code = get(transfer, timeout, body, cancel);
    const long status = transfer.Status();
    std::string connectError;
    if (code == CURLE_COULDNT_CONNECT) connectError = connectFailure(transfer, parts);
    transfer.Close();

    if (code != CURLE_OK) {
        list.Error = transferError(code, transfer, parts, timeout, body, connectError);
        return list;
    }
    if (status < 200 || status > 299) {
        list.Error = statusError(status, body.text);
        return list;
    }
    return readList(body.text);
}

}  // namespace completion
