#pragma once

namespace updater {

// libcurl, and OpenSSL through it, set up for the whole program. libcurl must be set up once,
// on the main thread, before any other thread starts: a program holds one of these in `main`,
// before anything else runs, and the library is cleaned up when `main` lets it go. A program
// without one still works: its first client sets the library up on whatever thread makes it,
// where the state it leaves may outlive or leak past that thread (a debug build warns once).
class HttpLibrary {
public:
    HttpLibrary();
    ~HttpLibrary();
    HttpLibrary(const HttpLibrary &) = delete;
    HttpLibrary &operator=(const HttpLibrary &) = delete;

private:
    bool ready_;
};

// For each client before its first use of libcurl: the library as `main` set it up, or set up
// now when no `HttpLibrary` is held.
void ensure_http_library();

} // namespace updater
