#include "updater/fetch/http_library.h"

#include <atomic>
#include <mutex>
#include <new>

#include <QtGlobal>

#include <curl/curl.h>

namespace updater {
namespace {

std::atomic<int> holders{0};

void initialise()
{
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        throw std::bad_alloc();
}

} // namespace

// A library that cannot be set up here (no memory) is set up again by the first client, whose
// failure is then the run's: the program itself still starts.
HttpLibrary::HttpLibrary() : ready_(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK)
{
    if (ready_)
        ++holders;
}

HttpLibrary::~HttpLibrary()
{
    if (!ready_)
        return;
    --holders;
    curl_global_cleanup();
}

void ensure_http_library()
{
    if (holders.load() > 0)
        return;
    static std::once_flag once;
    std::call_once(once, [] {
#ifndef NDEBUG
        qWarning("libcurl is set up on first use, perhaps off the main thread: hold an "
                 "updater::HttpLibrary in main");
#endif
        initialise();
    });
}

} // namespace updater
