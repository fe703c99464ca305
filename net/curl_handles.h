#pragma once

// Owners for libcurl's handles, header lists, parsed addresses and strings,
// so that each is freed on every path out, a thrown Error included.

#include <curl/curl.h>

#include <memory>

namespace net::http {

struct EasyDeleter {
    void operator()(CURL *handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU *url) const { curl_url_cleanup(url); }
};
struct CurlStringDeleter {
    void operator()(char *text) const { curl_free(text); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

} // namespace net::http
