// A small HTTP/1.1 server on a free loopback port for tests: every request
// is recorded and answered by a handler, and each path can be given a fault
// (a status with a body, bytes that are not HTTP, a body cut short, no answer
// at all, a delay). It stands in for the outside servers the program talks
// to through curl (a sync server, the maker's services).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/socket.h"

namespace qm::test_support {

struct HttpRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    // The header's value, "" when absent.
    std::string header(std::string_view lower_name) const;
};

struct HttpAnswer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
};

// What a path answers instead of its handler's answer.
struct Fault {
    enum class Kind {
        Status,    // `status` with `body`
        Unsized,   // `status` with `body`, no Content-Length: the body runs to the end
        Garbage,   // bytes that are no HTTP response, then the end
        CutShort,  // a head promising more body than comes, then the end
        NoAnswer,  // nothing until the client gives up or the server stops
        Delay,     // waits `delay`, then the handler's answer
        Hold,      // waits until release(), then the handler's answer
    };
    Kind kind = Kind::Status;
    int status = 500;
    std::string body;
    std::chrono::milliseconds delay{0};
    int times = -1;  // how many requests it hits; -1: every one

    static Fault with(Kind kind) {
        Fault f;
        f.kind = kind;
        return f;
    }
    // A status with a body, for `times` requests.
    static Fault answer(int status, std::string body, int times = -1) {
        Fault f;
        f.status = status;
        f.body = std::move(body);
        f.times = times;
        return f;
    }
};

class FakeHttpServer {
public:
    using Handler = std::function<HttpAnswer(const HttpRequest&)>;

    // Listens on a free port and serves each connection on a thread of its own.
    explicit FakeHttpServer(Handler handler);
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT"
    std::string url() const;

    void set_fault(const std::string& path, Fault fault);
    void clear_faults();

    // Every request so far, in the order they arrived (paths under "/_fake/",
    // the runner's control paths, are not recorded and take no faults).
    std::vector<HttpRequest> requests() const;
    std::vector<HttpRequest> requests_to(std::string_view path) const;
    void clear_requests();
    // Waits until `done` holds for the requests recorded so far (checked at
    // once and after each new one), at most `deadline`; whether it held. The
    // deadline only keeps a broken program from hanging the test run.
    bool wait_until(const std::function<bool(const std::vector<HttpRequest>&)>& done,
                    std::chrono::milliseconds deadline = std::chrono::seconds(30));

    // Lets every request that a Hold fault keeps waiting go on.
    void release();

    // Ends the accept loop and every waiting fault; joins all threads.
    void stop();

private:
    void accept_loop();
    void serve(platform::Socket socket);
    std::optional<Fault> take_fault(const std::string& path);
    // Waits up to `d`; false when the server stops first.
    bool wait_for(std::chrono::milliseconds d);

    Handler handler_;
    platform::Listener listener_;
    std::uint16_t port_ = 0;
    std::thread accept_thread_;

    mutable std::mutex mutex_;
    std::condition_variable stopped_cv_;
    std::condition_variable recorded_cv_;
    bool stopping_ = false;
    bool released_ = false;
    int active_ = 0;  // connections being served
    std::vector<HttpRequest> requests_;
    std::map<std::string, Fault> faults_;
};

// "HTTP/1.1 200 OK" and the like, for the reason phrases the fakes use.
std::string_view reason_phrase(int status);

}  // namespace qm::test_support
