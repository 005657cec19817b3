// Strict reading of JSON records, with the messages a strict typed reader
// gives ("missing field `x` at line 3 column 1" and the like).
//
// A record declares its fields once:
//
//   struct WrappedDek { std::string nonce_b64; std::string ciphertext_b64; };
//   template <> struct qm::json::Record<WrappedDek> {
//       static constexpr std::string_view name = "WrappedDek";
//       static constexpr auto fields = std::make_tuple(
//           qm::json::field("nonce_b64", &WrappedDek::nonce_b64),
//           qm::json::field("ciphertext_b64", &WrappedDek::ciphertext_b64));
//   };
//
// and is read with qm::json::read<WrappedDek>(text). Rules:
// - Object form: keys in any order; unknown keys are skipped with their
//   values; a key given twice is "duplicate field `x`"; a required key that is
//   absent is "missing field `x`"; an optional_field keeps the value the
//   record's default constructor gave it.
// - Array form: the values in declared order. The array must hold at least
//   the values up to the last required field and at most one per field
//   ("invalid length N, expected struct X with M elements" when short,
//   "trailing characters" when long). Set `static constexpr bool array_form =
//   false;` in the Record to refuse arrays.
// - Types are enforced: std::string takes a JSON string, bool a boolean, the
//   integer types an integer in their range (negative, fractional or larger
//   numbers are refused), std::optional<T> takes null as "absent",
//   std::vector<T> an array, std::map<std::string, T> an object (a repeated
//   key: the later value wins), nlohmann::json any value.
// - Whitespace is space, tab, LF and CR; a byte-order mark is not whitespace;
//   anything but whitespace after the value is "trailing characters"; an
//   empty text is "EOF while parsing a value"; nesting deeper than
//   ReadOptions::max_depth is refused.
// Messages end with " at line L column C" when they come from text.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace qm::json {

struct JsonError {
    std::string message;
    const std::string& display() const { return message; }
    bool operator==(const JsonError&) const = default;
};

struct ReadOptions {
    // Arrays and objects may nest this deep; one level more is an error.
    std::size_t max_depth = 128;
};

template <class T>
struct Record;  // specialised for every record type

template <class T, class M>
struct FieldDef {
    std::string_view name;
    M T::*member;
    bool required;
};
template <class T, class M>
constexpr FieldDef<T, M> field(std::string_view name, M T::*member) {
    return {name, member, true};
}
template <class T, class M>
constexpr FieldDef<T, M> optional_field(std::string_view name, M T::*member) {
    return {name, member, false};
}

// Writes `value` pretty-printed with two spaces, keys in the order they were
// inserted, escaping only what JSON requires, no final line break.
std::string pretty(const nlohmann::ordered_json& value);
// Compact text with every object's keys in ascending byte order.
std::string compact(const nlohmann::json& value);

namespace detail {

// One JSON scalar as the reader meets it.
struct Scalar {
    enum Kind { Null, Bool, Int, Uint, Float, String } kind = Null;
    bool b = false;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0;
    std::string* s = nullptr;
};

// Where an error's position lies, relative to the value being read.
enum class At {
    End,        // just after the current token
    Start,      // at the first byte of the current value
    PeekStart,  // one past the first byte of the current value
};
struct Err {
    std::string message;
    At at = At::End;
};
using Status = std::optional<Err>;

enum class First { Scalar, Object, Array };

// Receives the events of one JSON value and stores it into its target.
class Frame {
public:
    virtual ~Frame() = default;
    // Before the value's first event: a frame may hand the value on to
    // another frame (std::optional does, once it knows the value is not null).
    virtual std::unique_ptr<Frame> resolve(const Scalar*, First) { return nullptr; }
    virtual Status scalar(Scalar&) = 0;
    virtual Status begin_object() = 0;
    virtual Status begin_array() = 0;
    // Inside an object: the frame for the member's value, or an error.
    virtual Status key(std::string&, std::unique_ptr<Frame>&) { return Err{"internal: key"}; }
    virtual Status end_object() { return std::nullopt; }
    // Inside an array: the frame for the next element, or an error.
    virtual Status element(std::unique_ptr<Frame>&) { return Err{"internal: element"}; }
    virtual Status end_array() { return std::nullopt; }
};

std::string describe(const Scalar& s);  // "integer `5`", "string \"x\"", ...
Err invalid_type(const Scalar& s, std::string_view expected);
Err invalid_type_map(std::string_view expected);
Err invalid_type_seq(std::string_view expected);

// A frame that refuses objects and arrays; subclasses take scalars.
class ScalarFrame : public Frame {
public:
    Status begin_object() override { return invalid_type_map(expected()); }
    Status begin_array() override { return invalid_type_seq(expected()); }
    virtual std::string expected() const = 0;
};

std::unique_ptr<Frame> ignore_frame();
std::unique_ptr<Frame> string_frame(std::string* target);
std::unique_ptr<Frame> bool_frame(bool* target);
std::unique_ptr<Frame> uint_frame(std::uint64_t max, std::string_view name,
                                  std::function<void(std::uint64_t)> store);
std::unique_ptr<Frame> int_frame(std::int64_t* target);
std::unique_ptr<Frame> double_frame(double* target);
std::unique_ptr<Frame> value_frame(nlohmann::json* target);

template <class T>
std::unique_ptr<Frame> make_frame(T* target);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T, class C, class A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
class OptionalFrame : public Frame {
public:
    explicit OptionalFrame(std::optional<T>* t) : t_(t) {}
    std::unique_ptr<Frame> resolve(const Scalar* s, First) override {
        if (s && s->kind == Scalar::Null) return nullptr;
        t_->emplace();
        return make_frame<T>(&**t_);
    }
    Status scalar(Scalar&) override {
        t_->reset();
        return std::nullopt;
    }
    Status begin_object() override { return Err{"internal"}; }
    Status begin_array() override { return Err{"internal"}; }

private:
    std::optional<T>* t_;
};

template <class V>
class VectorFrame : public Frame {
public:
    explicit VectorFrame(V* t) : t_(t) {}
    Status scalar(Scalar& s) override { return invalid_type(s, "a sequence"); }
    Status begin_object() override { return invalid_type_map("a sequence"); }
    Status begin_array() override {
        t_->clear();
        return std::nullopt;
    }
    Status element(std::unique_ptr<Frame>& child) override {
        t_->emplace_back();
        child = make_frame(&t_->back());
        return std::nullopt;
    }

private:
    V* t_;
};

template <class M>
class MapFrame : public Frame {
public:
    explicit MapFrame(M* t) : t_(t) {}
    Status scalar(Scalar& s) override { return invalid_type(s, "a map"); }
    Status begin_object() override {
        t_->clear();
        return std::nullopt;
    }
    Status begin_array() override { return invalid_type_seq("a map"); }
    Status key(std::string& k, std::unique_ptr<Frame>& child) override {
        child = make_frame(&(*t_)[k]);
        return std::nullopt;
    }

private:
    M* t_;
};

// What a record frame needs to know of each field, without its type.
struct FieldInfo {
    std::string_view name;
    bool required;
    std::unique_ptr<Frame> (*make)(void* object, std::size_t index);
};

class RecordFrameBase : public Frame {
public:
    RecordFrameBase(void* object, std::string_view name, const std::vector<FieldInfo>& fields,
                    bool array_form)
        : object_(object), name_(name), fields_(fields), array_form_(array_form) {}
    Status scalar(Scalar& s) override;
    Status begin_object() override;
    Status begin_array() override;
    Status key(std::string& k, std::unique_ptr<Frame>& child) override;
    Status end_object() override;
    Status element(std::unique_ptr<Frame>& child) override;
    Status end_array() override;

private:
    std::string expected() const;
    void* object_;
    std::string_view name_;
    const std::vector<FieldInfo>& fields_;
    bool array_form_;
    std::vector<bool> seen_;
    std::size_t count_ = 0;
};

template <class T>
constexpr bool record_array_form() {
    if constexpr (requires { Record<T>::array_form; }) {
        return Record<T>::array_form;
    } else {
        return true;
    }
}

template <class T>
const std::vector<FieldInfo>& record_fields() {
    static const std::vector<FieldInfo> infos = [] {
        std::vector<FieldInfo> v;
        constexpr auto& defs = Record<T>::fields;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (v.push_back(FieldInfo{
                 std::get<I>(defs).name, std::get<I>(defs).required,
                 [](void* object, std::size_t) -> std::unique_ptr<Frame> {
                     auto* obj = static_cast<T*>(object);
                     return make_frame(&(obj->*(std::get<I>(Record<T>::fields).member)));
                 }}),
             ...);
        }(std::make_index_sequence<std::tuple_size_v<std::decay_t<decltype(defs)>>>{});
        return v;
    }();
    return infos;
}

template <class T>
std::unique_ptr<Frame> make_frame(T* target) {
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_same_v<U, std::string>) {
        return string_frame(target);
    } else if constexpr (std::is_same_v<U, bool>) {
        return bool_frame(target);
    } else if constexpr (std::is_same_v<U, std::uint32_t> || std::is_same_v<U, std::uint64_t>) {
        return uint_frame(std::numeric_limits<U>::max(),
                          sizeof(U) == 4 ? "u32" : "u64",
                          [target](std::uint64_t v) { *target = static_cast<U>(v); });
    } else if constexpr (std::is_same_v<U, std::int64_t>) {
        return int_frame(target);
    } else if constexpr (std::is_same_v<U, double>) {
        return double_frame(target);
    } else if constexpr (std::is_same_v<U, nlohmann::json>) {
        return value_frame(target);
    } else if constexpr (is_optional<U>::value) {
        return std::make_unique<OptionalFrame<typename U::value_type>>(target);
    } else if constexpr (is_vector<U>::value) {
        return std::make_unique<VectorFrame<U>>(target);
    } else if constexpr (is_string_map<U>::value) {
        return std::make_unique<MapFrame<U>>(target);
    } else {
        return std::make_unique<RecordFrameBase>(target, Record<U>::name, record_fields<U>(),
                                                 record_array_form<U>());
    }
}

// Runs the strict reader over `text`, delivering the value to `root`.
Result<void, JsonError> read_into(std::string_view text, std::unique_ptr<Frame> root,
                                  const ReadOptions& options);
// The same rules applied to a value already in memory (no positions).
Result<void, JsonError> walk_into(const nlohmann::json& value, std::unique_ptr<Frame> root);

}  // namespace detail

template <class T>
Result<T, JsonError> read(std::string_view text, const ReadOptions& options = {}) {
    T out{};
    auto r = detail::read_into(text, detail::make_frame(&out), options);
    if (!r) return unexpected(std::move(r).error());
    return out;
}

template <class T>
Result<T, JsonError> from_value(const nlohmann::json& value) {
    T out{};
    auto r = detail::walk_into(value, detail::make_frame(&out));
    if (!r) return unexpected(std::move(r).error());
    return out;
}

// One JSON document of any shape, read with the same strictness.
Result<nlohmann::json, JsonError> read_value(std::string_view text, const ReadOptions& options = {});

}  // namespace qm::json
