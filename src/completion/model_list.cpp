#include "completion/model_list.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <cerrno>
#include <memory>
#include <unordered_set>

#include "completion/http_post.h"
#include "util/json_read.h"
#include "util/text.h"

namespace completion {
namespace {

// A model list is a few kilobytes; a service that sends more than this is not answering the
// question, and memory must not grow without end.
constexpr size_t maxBody = 8 << 20;
// Deeper answers are refused before they are parsed (as the reply reader does for errors).
constexpr int maxDepth = 256;

struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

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
UrlParts parseUrl(const std::string& url) {
    UrlParts parts;
    std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    if (!handle) return parts;
    if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(),
                     CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return parts;
    parts.valid = true;
    char* text = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_SCHEME, &text, 0) == CURLUE_OK) {
        parts.scheme = util::LowerCase(text);
        curl_free(text);
    }
    text = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_HOST, &text, 0) == CURLUE_OK) {
        parts.host = text;
        curl_free(text);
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
    std::unordered_set<std::string> seen;
    for (const util::Json& model : *data) {
        if (!model.is_object()) continue;
        auto id = model.find("id");
        if (id == model.end() || !id->is_string()) continue;
        std::string text = id->get<std::string>();
        if (text.empty() || !seen.insert(text).second) continue;
        list.Ids.push_back(std::move(text));
    }
    return list;
}

// What could not be reached: libcurl names it in its message ("Failed to connect to <host>
// port <port> after ..."), and when a proxy is used that is the proxy, which the address
// alone would not tell. Without that message, the address's host.
std::string connectFailure(CURL* h, const UrlParts& parts, const char* errorText) {
    std::string where = parts.host;
    std::string_view text(errorText);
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
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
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
    UrlParts parts = parseUrl(ServiceAddress(baseUrl));
    return parts.valid && parts.scheme == "http" && !IsLoopbackHost(parts.host);
}

ModelList ListModels(const std::string& baseUrl, const std::string& apiKey,
                     std::chrono::milliseconds timeout, const std::atomic<bool>* cancel) {
    ModelList list;
    if (!InitHttp()) {
        list.Error = "libcurl cannot be loaded";
        return list;
    }
    const std::string address = ServiceAddress(baseUrl);
    const std::string url = address + "/models";
    // The address as typed is checked: "/models" would make a host of it in "http://".
    UrlParts parts = parseUrl(address);
    if (parts.valid && parts.scheme != "http" && parts.scheme != "https") {
        list.Error = "only http and https addresses can be used, not " + parts.scheme + ":";
        return list;
    }
    if (!parts.valid || parts.host.empty()) {
        list.Error = "the address is not a valid web address";
        return list;
    }
    // A line break in the key would end the header and start another one.
    if (hasControlCharacter(apiKey)) {
        list.Error = "the key holds a line break or another control character";
        return list;
    }

    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) {
        list.Error = "cannot create a transfer";
        return list;
    }
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    std::vector<std::string> lines = {"Accept: application/json"};
    if (!apiKey.empty()) lines.push_back("Authorization: Bearer " + apiKey);
    for (const auto& line : lines) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (!next) {
            list.Error = "out of memory";
            return list;
        }
        headers.release();
        headers.reset(next);
    }

    Body body;
    char errorText[CURL_ERROR_SIZE] = {};
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    UseWebAddressOnly(h, url);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM: this runs on a worker thread
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    if (cancel) {
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(cancel));
    }

    CURLcode code = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    std::string connectError;
    if (code == CURLE_COULDNT_CONNECT) connectError = connectFailure(h, parts, errorText);
    handle.reset();  // closes the connection

    switch (code) {
        case CURLE_OK:
            break;
        case CURLE_ABORTED_BY_CALLBACK:
            list.Error = "the fetch was stopped";
            return list;
        case CURLE_OPERATION_TIMEDOUT:
            list.Error = "no answer within " + duration(timeout);
            return list;
        case CURLE_COULDNT_CONNECT:
            list.Error = connectError;
            return list;
        case CURLE_UNSUPPORTED_PROTOCOL:
            // The address itself was checked above, so only a redirect leads here.
            list.Error = "the service redirected to an address that is not http or https";
            return list;
        case CURLE_COULDNT_RESOLVE_HOST:
            list.Error = "cannot find the host " + parts.host;
            return list;
        case CURLE_WRITE_ERROR:
            if (body.tooLong) {
                list.Error = "the answer is longer than " + std::to_string(maxBody >> 20) + " MiB";
                return list;
            }
            [[fallthrough]];
        default:
            list.Error =
                errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(code));
            return list;
    }
    if (status < 200 || status > 299) {
        list.Error = statusError(status, body.text);
        return list;
    }
    return readList(body.text);
}

}  // namespace completion
