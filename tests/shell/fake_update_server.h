// A fake update server for the download tests: HTTPS on a free loopback port
// with a throwaway certificate for 127.0.0.1, made with the openssl program
// when the suite starts. curl trusts it through CURL_CA_BUNDLE, so the
// program's own curl arguments run unchanged, https-only included.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/socket.h"

namespace qm::shell::testing {

// Makes a self-signed certificate and key for 127.0.0.1 in `dir`.
inline void make_test_certificate(const std::filesystem::path& cert, const std::filesystem::path& key) {
    auto r = platform::run_process({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key.string(), "-out",
                                    cert.string(), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                                    "subjectAltName=IP:127.0.0.1"});
    // When the process could not be started, the message comes from r.error(); when openssl ran
    // but exited non-zero, it is openssl's own stderr text in r->err.
    if (!r || r->exit_code != 0)
        throw std::runtime_error("openssl could not make a certificate: " + (r ? r->err : r.error().message));
}

// One accept thread hands each connection to a thread of its own. That thread serves exactly one
// request and then closes, since every reply says Connection: close. The reply table and the
// per-path request counts are shared between these threads under mutex_.
class FakeUpdateServer {
public:
    struct Reply {
        int status = 200;
        std::string body;
        std::string location;     // a Location header when not empty
        std::size_t declared = 0;  // Content-Length when larger than the body: the body is cut short
        // For example, with hold_until 2 the first request for a path waits until a second request
        // for it arrives, and then both are answered; with 0 the count, which already includes the
        // request itself, passes at once.
        int hold_until = 0;        // the reply waits until this many requests for the path have come

        static Reply file(std::string body, int hold_until = 0) {
            Reply r;
            r.body = std::move(body);
            r.hold_until = hold_until;
            return r;
        }
        static Reply redirect(std::string location) {
            Reply r;
            r.status = 302;
            r.location = std::move(location);
            return r;
        }
        // With a 1000-byte body and declared 100000, the header promises 100000 bytes but the
        // connection ends after 1000, so the client sees a truncated transfer.
        static Reply cut_short(std::string body, std::size_t declared) {
            Reply r = file(std::move(body));
            r.declared = declared;
            return r;
        }
    };

    // The certificate is loaded and the listener bound before the accept thread starts, because
    // that thread reads both ctx_ and listener_. Port 0 lets the system pick a free port.
    FakeUpdateServer(const std::filesystem::path& cert, const std::filesystem::path& key) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (!ctx_ || SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("cannot load the test certificate");
        auto listener = platform::Listener::bind_loopback(0, 16);
        if (!listener) throw std::runtime_error(listener.error().message);
        listener_ = std::move(*listener);
        accept_thread_ = std::thread([this] { accept_loop(); });
    }
    ~FakeUpdateServer() {
        // Setting stopping_ first and then making one throwaway loopback connection wakes the
        // blocking accept(), so the loop sees the flag and ends. The accept thread must be joined
        // before connections_ is walked, because that thread appends to it without a lock.
        stopping_ = true;
        (void)platform::connect_loopback(listener_.port());
        accept_thread_.join();
        {
            std::lock_guard lock(mutex_);
            // Wakes any connection thread held by hold_until so it sees stopping_ and replies.
            // Otherwise the joins below could wait up to the 60-second bound.
            changed_.notify_all();
        }
        for (auto& t : connections_) t.join();
        listener_.close();
        // Freed only after every connection thread has been joined, since each of those threads
        // makes its SSL from this context.
        SSL_CTX_free(ctx_);
    }
    FakeUpdateServer(const FakeUpdateServer&) = delete;
    FakeUpdateServer& operator=(const FakeUpdateServer&) = delete;

    std::uint16_t port() const { return listener_.port(); }
    // Ends in "/", and set() keys its table by "/" plus the path, so url(p) and set(p) refer to
    // the same request path.
    std::string prefix() const { return "https://127.0.0.1:" + std::to_string(port()) + "/"; }
    std::string url(const std::string& path) const { return prefix() + path; }

    // Replaces any earlier reply for the path. It can be called while the server runs, because
    // respond reads the table under the same lock.
    void set(const std::string& path, Reply reply) {
        std::lock_guard lock(mutex_);
        replies_["/" + path] = std::move(reply);
    }

private:
    void accept_loop() {
        while (!stopping_) {
            auto accepted = listener_.accept();
            if (stopping_) break;
            // A failed accept while the server is not stopping is simply retried.
            if (!accepted) continue;
            // Held in a shared_ptr so the thread's lambda owns the socket for as long as it serves
            // it.
            auto socket = std::make_shared<platform::Socket>(std::move(*accepted));
            connections_.emplace_back([this, socket] { serve(*socket); });
        }
    }

    void serve(platform::Socket& socket) {
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, static_cast<int>(socket.native()));
        // If the handshake fails, for instance because the client rejects the certificate, nothing
        // is read or written; the SSL object and the socket are still released.
        if (SSL_accept(ssl) == 1) {
            std::string request;
            char buf[4096];
            // Reads only up to the blank line that ends the headers. Any request body is ignored,
            // and a read error or EOF stops the loop with whatever has arrived.
            while (request.find("\r\n\r\n") == std::string::npos) {
                int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            respond(ssl, request);
        }
        SSL_free(ssl);
        socket.close();
    }

    void respond(SSL* ssl, const std::string& request) {
        // "GET /path HTTP/1.1"
        const auto sp1 = request.find(' '), sp2 = request.find(' ', sp1 + 1);
        // The path is the text between the first two spaces. A request without a space gives "",
        // which has no entry and so gets the 404.
        const std::string path = sp1 == std::string::npos ? "" : request.substr(sp1 + 1, sp2 - sp1 - 1);
        Reply reply;
        {
            std::unique_lock lock(mutex_);
            // The count is raised before the wait below, so this request counts toward its own
            // hold_until, and other requests waiting on the same path recheck their condition.
            ++seen_[path];
            changed_.notify_all();
            auto it = replies_.find(path);
            if (it == replies_.end()) {
                reply.status = 404;
                reply.body = "<html>not found</html>";
            } else {
                // Copied, so the lock can be dropped before the slow write.
                reply = it->second;
            }
            // Only a guard against a test that never sends the other request.
            changed_.wait_for(lock, std::chrono::seconds(60),
                              [&] { return stopping_ || seen_[path] >= reply.hold_until; });
        }
        // The larger of the declared length and the real body size.
        const std::size_t length = reply.declared > reply.body.size() ? reply.declared : reply.body.size();
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Length: " +
                           std::to_string(length) + "\r\nConnection: close\r\n";
        if (!reply.location.empty()) head += "Location: " + reply.location + "\r\n";
        head += "\r\n";
        const std::string all = head + reply.body;
        std::size_t sent = 0;
        while (sent < all.size()) {
            int n = SSL_write(ssl, all.data() + sent, static_cast<int>(all.size() - sent));
            // A failed write abandons the reply without the TLS shutdown.
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
        // The close_notify is sent once all bytes are written. For a cut-short reply this ends the
        // stream before the promised length.
        SSL_shutdown(ssl);
    }

    SSL_CTX* ctx_ = nullptr;
    platform::Listener listener_;
    std::thread accept_thread_;
    std::vector<std::thread> connections_;  // only the accept thread adds to it
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Reply> replies_;
    // Never reset, so hold_until counts every request for the path over the server's life, not
    // just the requests made since the last set().
    std::map<std::string, int> seen_;
};

}  // namespace qm::shell::testing
