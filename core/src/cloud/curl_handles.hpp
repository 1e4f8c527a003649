// Owners of libcurl's easy handles and header lists; curl_request.hpp sets them up.
#pragma once

#include <memory>

#include <curl/curl.h>

namespace quorvex::cloud {

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

}  // namespace quorvex::cloud
