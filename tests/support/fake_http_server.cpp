/*
 * Runs a loopback HTTP/1.1 server for tests. An accept thread hands each connection to a detached
 * thread, which reads one request, records it, and answers through the handler unless a fault set
 * for that path changes the answer. Paths under /_fake/ are neither recorded nor given faults.
 * mutex_ guards the faults, the recorded requests, the stopping and released flags and the count
 * of live connections. recorded_cv_ wakes wait_until, and stopped_cv_ wakes delayed or held
 * connections and lets stop() wait for the last connection. Every answer closes its connection.
 */
#include "support/fake_http_server.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace qm::test_support {

namespace {

constexpr std::string_view kControlPrefix = "/_fake/";

// Header names are stored lowercased, so header lookups ignore case.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool send_text(platform::Socket& socket, std::string_view text) {
    return socket.send_all(as_bytes(text)).has_value();
}

// Without `length`, the body runs to the end of the connection.
std::string head_for(int status, std::string_view content_type, std::optional<std::size_t> length) {
    // For example, 404 gives "HTTP/1.1 404 Not Found". Codes not in reason_phrase get "Status".
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) + "\r\n";
    head += "Content-Type: " + std::string(content_type) + "\r\n";
    if (length) head += "Content-Length: " + std::to_string(*length) + "\r\n";
    // Any 3xx answer gets a Location header pointing at the same fixed loopback address.
    if (status >= 300 && status < 400) head += "Location: http://127.0.0.1:9/elsewhere\r\n";
    head += "Connection: close\r\n\r\n";
    return head;
}

// Reads one request: the head, a 100 Continue when the client waits for one,
// then a body of Content-Length bytes. None when the client went away first.
std::optional<HttpRequest> read_request(platform::Socket& socket) {
    std::string data;
    std::uint8_t buf[65536];
    std::size_t head_end;
    // Reads until the blank line that ends the head. A receive failure or a zero-byte read (the
    // peer closed) drops the request. Bytes read past the head are kept as the start of the body.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        auto n = socket.receive(buf);
        if (!n || *n == 0) return std::nullopt;
        data.append(reinterpret_cast<const char*>(buf), *n);
    }
    HttpRequest req;
    std::string_view head(data.data(), head_end);
    std::size_t line_end = head.find("\r\n");
    std::string_view first = head.substr(0, line_end);
    auto sp1 = first.find(' ');
    auto sp2 = first.find(' ', sp1 + 1);
    // The request line needs two spaces, around the method, the path and the version. Otherwise
    // the request is dropped without an answer.
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return std::nullopt;
    req.method = std::string(first.substr(0, sp1));
    req.path = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
    // With no CRLF in the head, there is only a request line and no headers.
    std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        std::size_t nl = head.find("\r\n", pos);
        if (nl == std::string_view::npos) nl = head.size();
        std::string_view line = head.substr(pos, nl - pos);
        if (auto colon = line.find(':'); colon != std::string_view::npos) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            // For a repeated header name, the last value wins. Only leading spaces are trimmed
            // from a value.
            req.headers[lower(std::string(line.substr(0, colon)))] = std::string(value);
        }
        pos = nl + 2;
    }
    std::size_t length = 0;
    if (auto it = req.headers.find("content-length"); it != req.headers.end())
        length = static_cast<std::size_t>(std::strtoull(it->second.c_str(), nullptr, 10));
    if (lower(req.header("expect")) == "100-continue") {
        // The 100 Continue goes out before the body is read. If it cannot be sent, the request is
        // dropped.
        if (!send_text(socket, "HTTP/1.1 100 Continue\r\n\r\n")) return std::nullopt;
    }
    req.body = data.substr(head_end + 4);
    while (req.body.size() < length) {
        auto n = socket.receive(buf);
        if (!n || *n == 0) return std::nullopt;
        req.body.append(reinterpret_cast<const char*>(buf), *n);
    }
    // Any bytes past Content-Length are cut off.
    req.body.resize(length);
    return req;
}

}  // namespace

// The name must already be lowercase. A missing header gives an empty string.
std::string HttpRequest::header(std::string_view lower_name) const {
    auto it = headers.find(std::string(lower_name));
    return it == headers.end() ? std::string() : it->second;
}

std::string_view reason_phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 302: return "Found";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

FakeHttpServer::FakeHttpServer(Handler handler) : handler_(std::move(handler)) {
    // Port 0 lets the system pick a free port, with a backlog of 64. The process aborts if binding
    // fails.
    auto listener = platform::Listener::bind_loopback(0, 64);
    if (!listener) std::abort();
    listener_ = std::move(*listener);
    port_ = listener_.port();
    // The accept thread starts only after listener_ and port_ are set.
    accept_thread_ = std::thread([this] { accept_loop(); });
}

FakeHttpServer::~FakeHttpServer() { stop(); }

std::string FakeHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeHttpServer::set_fault(const std::string& path, Fault fault) {
    std::lock_guard<std::mutex> g(mutex_);
    // There is one fault per path, and setting another replaces it.
    faults_[path] = std::move(fault);
}

void FakeHttpServer::clear_faults() {
    std::lock_guard<std::mutex> g(mutex_);
    faults_.clear();
}

std::vector<HttpRequest> FakeHttpServer::requests() const {
    std::lock_guard<std::mutex> g(mutex_);
    return requests_;
}

std::vector<HttpRequest> FakeHttpServer::requests_to(std::string_view path) const {
    std::vector<HttpRequest> out;
    // requests() copies the list under the lock, and the filtering happens outside it.
    for (auto& r : requests()) {
        if (r.path == path) out.push_back(std::move(r));
    }
    return out;
}

void FakeHttpServer::clear_requests() {
    std::lock_guard<std::mutex> g(mutex_);
    requests_.clear();
}

bool FakeHttpServer::wait_until(const std::function<bool(const std::vector<HttpRequest>&)>& done,
                                std::chrono::milliseconds deadline) {
    std::unique_lock<std::mutex> g(mutex_);
    // The predicate runs under the lock against the current list, so requests recorded before the
    // call count too. The result is false on timeout.
    return recorded_cv_.wait_for(g, deadline, [&] { return done(requests_); });
}

void FakeHttpServer::release() {
    {
        std::lock_guard<std::mutex> g(mutex_);
        // released_ is never set back, so any Hold fault after this passes straight through.
        released_ = true;
    }
    stopped_cv_.notify_all();
}

void FakeHttpServer::stop() {
    {
        std::lock_guard<std::mutex> g(mutex_);
        // Only the first call does the work. Later calls, including the destructor's after an
        // explicit stop, return at once.
        if (stopping_) return;
        stopping_ = true;
    }
    stopped_cv_.notify_all();
    // Wakes the accept call with a connection of our own.
    (void)platform::connect_loopback(port_);
    if (accept_thread_.joinable()) accept_thread_.join();
    listener_.close();
    // Waits for the detached connection threads, each of which lowers active_ when it ends.
    std::unique_lock<std::mutex> g(mutex_);
    stopped_cv_.wait(g, [this] { return active_ == 0; });
}

void FakeHttpServer::accept_loop() {
    for (;;) {
        // accept runs outside the lock. stopping_ is checked after each accept, so the waking
        // connection is dropped without being served.
        auto accepted = listener_.accept();
        std::lock_guard<std::mutex> g(mutex_);
        if (stopping_) return;
        // A failed accept is simply retried.
        if (!accepted) continue;
        auto socket = std::make_shared<platform::Socket>(std::move(*accepted));
        // active_ is raised under the same lock as the stopping_ check, so stop() cannot miss a
        // connection that has been accepted.
        ++active_;
        // Detached; stop() waits until every one has ended.
        std::thread([this, socket] {
            serve(std::move(*socket));
            std::lock_guard<std::mutex> done(mutex_);
            --active_;
            stopped_cv_.notify_all();
        }).detach();
    }
}

bool FakeHttpServer::wait_for(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> g(mutex_);
    // True when the whole duration passed without a stop, false as soon as the server is stopping.
    return !stopped_cv_.wait_for(g, d, [this] { return stopping_; });
}

std::optional<Fault> FakeHttpServer::take_fault(const std::string& path) {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = faults_.find(path);
    if (it == faults_.end()) return std::nullopt;
    Fault f = it->second;
    // A positive times counts down and the fault is removed when it reaches zero. For example,
    // times 2 affects two requests and not the third. Zero or a negative value never counts down.
    // The copy is taken before the count changes.
    if (it->second.times > 0 && --it->second.times == 0) faults_.erase(it);
    return f;
}

void FakeHttpServer::serve(platform::Socket socket) {
    // A client that never finishes its request cannot hold a test up for long.
    (void)socket.set_receive_timeout(std::chrono::seconds(30));
    auto req = read_request(socket);
    if (!req) return;
    const bool control = std::string_view(req->path).starts_with(kControlPrefix);
    std::optional<Fault> fault;
    if (!control) {
        {
            std::lock_guard<std::mutex> g(mutex_);
            // The request is recorded before its fault is taken and before any answer, so
            // wait_until sees it even when the answer is faulty or never comes.
            requests_.push_back(*req);
        }
        recorded_cv_.notify_all();
        fault = take_fault(req->path);
    }

    if (fault) {
        switch (fault->kind) {
            case Fault::Kind::Status:
                // Status sends the fault's status and body with the exact length.
                send_text(socket, head_for(fault->status, "application/json", fault->body.size()) + fault->body);
                return;
            case Fault::Kind::Unsized:
                // Unsized sends no Content-Length, so the body ends only when the connection
                // closes.
                send_text(socket, head_for(fault->status, "application/json", std::nullopt) + fault->body);
                return;
            case Fault::Kind::Garbage:
                // Garbage sends bytes that are no HTTP answer at all.
                send_text(socket, "\x01\x02 this is no HTTP \xff\xfe\r\n\r\n");
                return;
            case Fault::Kind::CutShort: {
                HttpAnswer a = handler_(*req);
                std::string body = a.body.empty() ? std::string(64, 'x') : a.body;
                // Promises 1000 more bytes than the body holds and sends only half of it. For
                // example, an empty handler body becomes 64 'x', with 1064 promised and 32 sent.
                send_text(socket, head_for(a.status, a.content_type, body.size() + 1000) + body.substr(0, body.size() / 2));
                return;
            }
            case Fault::Kind::NoAnswer:
                // Until the client gives up (it closes; the wait ends with
                // the server) or the server stops.
                wait_for(std::chrono::hours(1));
                return;
            case Fault::Kind::Delay:
                // Delay answers normally after the wait unless the server stops first, in which
                // case nothing is sent.
                if (!wait_for(fault->delay)) return;
                break;
            case Fault::Kind::Hold: {
                std::unique_lock<std::mutex> g(mutex_);
                // Hold waits until release() or stop(). On a stop, nothing is sent.
                stopped_cv_.wait(g, [this] { return stopping_ || released_; });
                if (stopping_) return;
                break;
            }
        }
    }
    // The normal path, also reached after a Delay or a released Hold: the handler's answer with
    // its exact length.
    HttpAnswer a = handler_(*req);
    send_text(socket, head_for(a.status, a.content_type, a.body.size()) + a.body);
}

}  // namespace qm::test_support
