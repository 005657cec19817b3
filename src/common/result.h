// Result<T, E>: a value or an error, shaped like std::expected (which this
// compiler's library does not have yet).
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace qm {

// The plain error of routines that report a text: the text is what callers
// show or pass on.
struct Error {
    std::string message;
    const std::string& display() const { return message; }
    bool operator==(const Error&) const = default;
};

template <class E>
struct Unexpected {
    E error;
};
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
    return {std::forward<E>(e)};
}
inline Unexpected<Error> fail(std::string message) { return {Error{std::move(message)}}; }

template <class T, class E = Error>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <class U>
        requires(std::is_constructible_v<E, U&&>)
    Result(Unexpected<U> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    template <class U>
        requires(std::is_constructible_v<E, U&&>)
    Result(Unexpected<U> e) : err_(std::move(e.error)), ok_(false) {}

    bool has_value() const { return ok_; }
    explicit operator bool() const { return ok_; }
    void value() const {}
    E& error() & { return err_; }
    const E& error() const& { return err_; }
    E&& error() && { return std::move(err_); }

private:
    E err_{};
    bool ok_ = true;
};

using Status = Result<void, Error>;

}  // namespace qm

// Returns the error of an expression that yields a Result from the enclosing
// function, or gives its value.
#define QM_TRY(expr)                                              \
    ({                                                            \
        auto&& _qm_r = (expr);                                    \
        if (!_qm_r.has_value()) return ::qm::unexpected(std::move(_qm_r).error()); \
        std::move(_qm_r).value();                                 \
    })
