/*
 * Reads JSON text into typed destinations through a tree of frames, and dumps JSON back out with
 * invalid UTF-8 replaced. The library's SAX parser drives SaxHandler, which turns each parse event
 * into a Scalar or a structural call on Driver. Driver keeps a stack of frames: it asks the top
 * container frame for a child frame per key or array element, lets a fresh frame hand itself over
 * through resolve before its value arrives, and pops each frame once its value is complete. Scalar
 * frames store into caller-owned destinations, record frames match keys against a field table, and
 * unknown keys go to a frame that swallows them. Errors are Err values with an At hint; the
 * handler turns that hint into a line and column by tracking how far the parser has read, and
 * rewrites the parser's own syntax errors into a fixed set of messages.
 */
#include "common/json_record.h"

#include <charconv>
#include <cstdio>
#include <iterator>
#include <string>

namespace qm::json {

// Indents by two spaces and leaves non-ASCII as UTF-8 (ensure_ascii false); invalid UTF-8 in a
// string becomes U+FFFD instead of throwing. ordered_json keeps keys in insertion order.
std::string pretty(const nlohmann::ordered_json& value) {
    return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// An indent of -1 gives one line with no spaces between tokens. Invalid UTF-8 is handled as in
// pretty. Plain json holds its object keys sorted.
std::string compact(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace detail {
namespace {

// A string as a Rust-style debug text: quoted, with the usual escapes.
std::string debug_quote(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

// Fixed notation with the shortest digits that read back as d; a whole number gets ".0" so it
// still reads as floating point. For example, 3.0 prints "3" and becomes "3.0", while 0.5 stays
// "0.5". Any finite double in fixed form fits the 512-byte buffer.
std::string float_text(double d) {
    char buf[512];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    std::string s = r.ec == std::errc{} ? std::string(buf, r.ptr) : std::to_string(d);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

}  // namespace

// The value part of error texts. For example, Int 5 gives "integer `5`" and the string a"b gives
// "string" followed by the quoted, escaped text. Int and Uint both read as "integer". A String
// scalar with no pointer is described as an empty string.
std::string describe(const Scalar& s) {
    switch (s.kind) {
        case Scalar::Null: return "null";
        case Scalar::Bool: return std::string("boolean `") + (s.b ? "true" : "false") + "`";
        case Scalar::Int: return "integer `" + std::to_string(s.i) + "`";
        case Scalar::Uint: return "integer `" + std::to_string(s.u) + "`";
        case Scalar::Float: return "floating point `" + float_text(s.d) + "`";
        case Scalar::String: return "string " + debug_quote(s.s ? *s.s : std::string());
    }
    return "value";
}

// A wrong scalar is placed at its end (At::End). The map and sequence versions point at the
// container's start, since they fail at begin_object or begin_array, before any of the container
// has been read.
Err invalid_type(const Scalar& s, std::string_view expected) {
    return Err{"invalid type: " + describe(s) + ", expected " + std::string(expected), At::End};
}
Err invalid_type_map(std::string_view expected) {
    return Err{"invalid type: map, expected " + std::string(expected), At::Start};
}
Err invalid_type_seq(std::string_view expected) {
    return Err{"invalid type: sequence, expected " + std::string(expected), At::Start};
}

namespace {

// Accepts every value and hands out another IgnoreFrame for each key and element, so a whole
// unknown subtree is read and dropped without storing anything.
class IgnoreFrame final : public Frame {
public:
    Status scalar(Scalar&) override { return std::nullopt; }
    Status begin_object() override { return std::nullopt; }
    Status begin_array() override { return std::nullopt; }
    Status key(std::string&, std::unique_ptr<Frame>& child) override {
        child = std::make_unique<IgnoreFrame>();
        return std::nullopt;
    }
    Status element(std::unique_ptr<Frame>& child) override {
        child = std::make_unique<IgnoreFrame>();
        return std::nullopt;
    }
};

// Writes through a pointer the caller keeps alive until reading ends. The text is moved out of the
// Scalar, leaving the parser's string (or walk's copy) moved-from.
class StringFrame final : public ScalarFrame {
public:
    explicit StringFrame(std::string* t) : t_(t) {}
    Status scalar(Scalar& s) override {
        if (s.kind != Scalar::String) return invalid_type(s, expected());
        *t_ = std::move(*s.s);
        return std::nullopt;
    }
    std::string expected() const override { return "a string"; }

private:
    std::string* t_;
};

class BoolFrame final : public ScalarFrame {
public:
    explicit BoolFrame(bool* t) : t_(t) {}
    Status scalar(Scalar& s) override {
        if (s.kind != Scalar::Bool) return invalid_type(s, expected());
        *t_ = s.b;
        return std::nullopt;
    }
    std::string expected() const override { return "a boolean"; }

private:
    bool* t_;
};

// One range-checked reader for every unsigned width: max is the target's largest value, and store
// narrows and writes it. For example, max 255 and input 300 give "invalid value: integer `300`,
// expected " followed by name. name is also what expected() reports for a wrong type.
class UintFrame final : public ScalarFrame {
public:
    UintFrame(std::uint64_t max, std::string_view name, std::function<void(std::uint64_t)> store)
        : max_(max), name_(name), store_(std::move(store)) {}
    Status scalar(Scalar& s) override {
        if (s.kind == Scalar::Uint) {
            if (s.u > max_) return Err{"invalid value: " + describe(s) + ", expected " + name_};
            store_(s.u);
            return std::nullopt;
        }
        if (s.kind == Scalar::Int) {
            // A negative Int is refused with the same invalid-value text, for example "invalid
            // value: integer `-1`".
            if (s.i < 0) return Err{"invalid value: " + describe(s) + ", expected " + name_};
            store_(static_cast<std::uint64_t>(s.i));
            return std::nullopt;
        }
        return invalid_type(s, expected());
    }
    std::string expected() const override { return name_; }

private:
    std::uint64_t max_;
    std::string name_;
    std::function<void(std::uint64_t)> store_;
};

class IntFrame final : public ScalarFrame {
public:
    explicit IntFrame(std::int64_t* t) : t_(t) {}
    Status scalar(Scalar& s) override {
        if (s.kind == Scalar::Int) {
            *t_ = s.i;
        } else if (s.kind == Scalar::Uint) {
            // A Uint above INT64_MAX, such as 9223372036854775808, is refused rather than wrapped
            // to a negative number.
            if (s.u > static_cast<std::uint64_t>(INT64_MAX))
                return Err{"invalid value: " + describe(s) + ", expected i64"};
            *t_ = static_cast<std::int64_t>(s.u);
        } else {
            return invalid_type(s, expected());
        }
        return std::nullopt;
    }
    std::string expected() const override { return "i64"; }

private:
    std::int64_t* t_;
};

class DoubleFrame final : public ScalarFrame {
public:
    explicit DoubleFrame(double* t) : t_(t) {}
    // Integers widen to double, so those beyond 2^53 may round to the nearest double. Strings,
    // booleans and null are refused with "expected f64".
    Status scalar(Scalar& s) override {
        switch (s.kind) {
            case Scalar::Int: *t_ = static_cast<double>(s.i); break;
            case Scalar::Uint: *t_ = static_cast<double>(s.u); break;
            case Scalar::Float: *t_ = s.d; break;
            default: return invalid_type(s, expected());
        }
        return std::nullopt;
    }
    std::string expected() const override { return "f64"; }

private:
    double* t_;
};

// Builds a dynamic nlohmann::json tree at t_. Each child frame holds a raw pointer into that tree.
// Driver pops a child before its parent receives the next key or element, so a pointer into an
// array is never used after a later push_back may have moved the elements.
class ValueFrame final : public Frame {
public:
    explicit ValueFrame(nlohmann::json* t) : t_(t) {}
    Status scalar(Scalar& s) override {
        switch (s.kind) {
            case Scalar::Null: *t_ = nullptr; break;
            case Scalar::Bool: *t_ = s.b; break;
            case Scalar::Int: *t_ = s.i; break;
            case Scalar::Uint: *t_ = s.u; break;
            case Scalar::Float: *t_ = s.d; break;
            case Scalar::String: *t_ = std::move(*s.s); break;
        }
        return std::nullopt;
    }
    Status begin_object() override {
        *t_ = nlohmann::json::object();
        return std::nullopt;
    }
    Status begin_array() override {
        *t_ = nlohmann::json::array();
        return std::nullopt;
    }
    Status key(std::string& k, std::unique_ptr<Frame>& child) override {
        // operator[] creates a null member or reuses an existing one, so with a repeated key only
        // the last value stays.
        child = std::make_unique<ValueFrame>(&(*t_)[k]);
        return std::nullopt;
    }
    Status element(std::unique_ptr<Frame>& child) override {
        // A null placeholder gives the child a slot to fill; the child then overwrites it with
        // whatever value comes.
        t_->push_back(nullptr);
        child = std::make_unique<ValueFrame>(&t_->back());
        return std::nullopt;
    }

private:
    nlohmann::json* t_;
};

}  // namespace

// Each factory returns a frame that writes through the given pointer or callback, which must
// outlive the read.
std::unique_ptr<Frame> ignore_frame() { return std::make_unique<IgnoreFrame>(); }
std::unique_ptr<Frame> string_frame(std::string* t) { return std::make_unique<StringFrame>(t); }
std::unique_ptr<Frame> bool_frame(bool* t) { return std::make_unique<BoolFrame>(t); }
std::unique_ptr<Frame> uint_frame(std::uint64_t max, std::string_view name,
                                  std::function<void(std::uint64_t)> store) {
    return std::make_unique<UintFrame>(max, name, std::move(store));
}
std::unique_ptr<Frame> int_frame(std::int64_t* t) { return std::make_unique<IntFrame>(t); }
std::unique_ptr<Frame> double_frame(double* t) { return std::make_unique<DoubleFrame>(t); }
std::unique_ptr<Frame> value_frame(nlohmann::json* t) { return std::make_unique<ValueFrame>(t); }

// ---- records ---------------------------------------------------------------

std::string RecordFrameBase::expected() const { return "struct " + std::string(name_); }

Status RecordFrameBase::scalar(Scalar& s) { return invalid_type(s, expected()); }

Status RecordFrameBase::begin_object() {
    // seen_ is resized to the field table and cleared for each object; key and end_object index
    // into it, so begin_object has to come first.
    seen_.assign(fields_.size(), false);
    return std::nullopt;
}

// Linear search over the field table. A matched field gets its own child frame from make, given
// object_ and the field's index. An unknown key is read into an IgnoreFrame and dropped. A repeat,
// as in {"a":1,"a":2}, gives "duplicate field `a`".
Status RecordFrameBase::key(std::string& k, std::unique_ptr<Frame>& child) {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (fields_[i].name == k) {
            if (seen_[i]) return Err{"duplicate field `" + k + "`"};
            seen_[i] = true;
            child = fields_[i].make(object_, i);
            return std::nullopt;
        }
    }
    child = ignore_frame();
    return std::nullopt;
}

// Reports the first required field, in table order, that no key named, e.g. "missing field `id`".
// An unseen optional field's make is never called, so the field is not written.
Status RecordFrameBase::end_object() {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (!seen_[i] && fields_[i].required)
            return Err{"missing field `" + std::string(fields_[i].name) + "`"};
    }
    return std::nullopt;
}

Status RecordFrameBase::begin_array() {
    // Without array_form_ a list is refused as "invalid type: sequence, expected struct " followed
    // by the record's name.
    if (!array_form_) return invalid_type_seq(expected());
    count_ = 0;
    return std::nullopt;
}

Status RecordFrameBase::element(std::unique_ptr<Frame>& child) {
    // Elements fill the fields in table order. One element more than there are fields is "trailing
    // characters", placed at that extra value's first byte.
    if (count_ >= fields_.size()) return Err{"trailing characters", At::PeekStart};
    child = fields_[count_].make(object_, count_);
    ++count_;
    return std::nullopt;
}

// For example, with three fields of which the third is required, a two-element array gives
// "invalid length 2, expected struct Name with 3 elements". If the third is optional, the array is
// accepted and that field is not written.
Status RecordFrameBase::end_array() {
    // Values may be left off the end only where every remaining field is
    // optional.
    for (std::size_t i = count_; i < fields_.size(); ++i) {
        if (fields_[i].required) {
            return Err{"invalid length " + std::to_string(count_) + ", expected " + expected() +
                       " with " + std::to_string(fields_.size()) + " element" +
                       (fields_.size() == 1 ? "" : "s")};
        }
    }
    return std::nullopt;
}

// ---- the driver ------------------------------------------------------------

namespace {

// Feeds the events of one JSON value into a tree of frames.
class Driver {
public:
    // The root starts Fresh, waiting for its one value; when that value pops it, the stack is
    // empty and done() turns true.
    Driver(std::unique_ptr<Frame> root, std::size_t max_depth) : max_depth_(max_depth) {
        stack_.push_back({std::move(root), State::Fresh});
    }

    // After enter, the top frame is this value's frame; a scalar completes it, so it is popped at
    // once.
    bool scalar(Scalar& s) {
        if (!enter(First::Scalar, &s)) return false;
        if (!check(stack_.back().frame->scalar(s))) return false;
        pop();
        return true;
    }
    bool start(First kind) {
        if (!enter(kind, nullptr)) return false;
        // The limit is checked before begin, so a frame never sees a container deeper than
        // allowed. depth_ counts open containers: with max_depth 2, "[[" passes and a third "["
        // gives "recursion limit exceeded".
        if (depth_ + 1 > max_depth_) {
            error_ = Err{"recursion limit exceeded", At::PeekStart};
            return false;
        }
        auto& top = stack_.back();
        if (kind == First::Object) {
            if (!check(top.frame->begin_object())) return false;
            top.state = State::InObject;
        } else {
            if (!check(top.frame->begin_array())) return false;
            top.state = State::InArray;
        }
        ++depth_;
        return true;
    }
    bool key(std::string& k) {
        std::unique_ptr<Frame> child;
        // Called only inside an object. The child stays Fresh above the object until its value
        // completes and pops it.
        if (!check(stack_.back().frame->key(k, child))) return false;
        stack_.push_back({std::move(child), State::Fresh});
        return true;
    }
    bool end(First kind) {
        auto& top = stack_.back();
        // The container's own completeness check (missing fields, short arrays) runs before it is
        // popped and control returns to its parent.
        if (!check(kind == First::Object ? top.frame->end_object() : top.frame->end_array()))
            return false;
        --depth_;
        pop();
        return true;
    }

    bool done() const { return stack_.empty(); }
    bool in_object() const { return !stack_.empty() && stack_.back().state == State::InObject; }
    bool in_array() const { return !stack_.empty() && stack_.back().state == State::InArray; }
    const std::optional<Err>& error() const { return error_; }
    void set_error(Err e) { error_ = std::move(e); }

private:
    enum class State { Fresh, InObject, InArray };
    struct Entry {
        std::unique_ptr<Frame> frame;
        State state;
    };

    bool enter(First kind, const Scalar* s) {
        // A value arriving after the root already completed means extra content follows, reported
        // as "trailing characters".
        if (stack_.empty()) {
            error_ = Err{"trailing characters", At::PeekStart};
            return false;
        }
        // Arrays have no key event, so the child for each element is created here, when the
        // element's first token arrives.
        if (stack_.back().state == State::InArray) {
            std::unique_ptr<Frame> child;
            if (!check(stack_.back().frame->element(child))) return false;
            stack_.push_back({std::move(child), State::Fresh});
        }
        auto& top = stack_.back();
        while (auto next = top.frame->resolve(s, kind)) top.frame = std::move(next);
        return true;
    }
    // A nullopt Status means success. The error is stored and false is returned; every caller
    // passes false straight up, which ends the parse.
    bool check(Status st) {
        if (!st) return true;
        error_ = std::move(*st);
        return false;
    }
    void pop() { stack_.pop_back(); }

    // One entry per value being read: the containers still open, plus at most one Fresh child on
    // top.
    std::vector<Entry> stack_;
    std::size_t depth_ = 0;
    std::size_t max_depth_;
    std::optional<Err> error_;
};

// Only JSON's four whitespace bytes; other Unicode spaces are not skipped.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Line (from 1) and column (bytes since the line's start) of a byte offset.
std::string position_text(std::string_view text, std::size_t index) {
    if (index > text.size()) index = text.size();
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < index; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(index - line_start);
}

// Counts how far the parser has read, so that errors can name a position.
struct CountingIter {
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* p = nullptr;
    // Shared by both ends of the range and every copy, so all increments raise the same high-water
    // mark.
    const char** high = nullptr;

    reference operator*() const { return *p; }
    // Every step through the input comes through here, so *high ends as one past the furthest byte
    // read.
    CountingIter& operator++() {
        ++p;
        if (p > *high) *high = p;
        return *this;
    }
    CountingIter operator++(int) {
        CountingIter old = *this;
        ++*this;
        return old;
    }
    // Only the position is compared, so first and last differ just by p.
    bool operator==(const CountingIter& o) const { return p == o.p; }
    bool operator!=(const CountingIter& o) const { return p != o.p; }
};

// Bytes that may continue a JSON number; used to tell a number's last byte from the byte read
// after it.
bool is_number_char(char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

class SaxHandler {
public:
    SaxHandler(std::string_view text, Driver& driver) : text_(text), driver_(driver) {}

    // read_into sets this to the text's start before parsing, so an error before any byte is read
    // lands at column 0.
    const char* high = nullptr;  // one past the last byte the parser has read

    bool null() {
        Scalar s;
        s.kind = Scalar::Null;
        return scalar(s, false);
    }
    bool boolean(bool b) {
        Scalar s;
        s.kind = Scalar::Bool;
        s.b = b;
        return scalar(s, false);
    }
    bool number_integer(std::int64_t i) {
        Scalar s;
        s.kind = Scalar::Int;
        s.i = i;
        return scalar(s, true);
    }
    bool number_unsigned(std::uint64_t u) {
        Scalar s;
        s.kind = Scalar::Uint;
        s.u = u;
        return scalar(s, true);
    }
    bool number_float(double d, const std::string&) {
        Scalar s;
        s.kind = Scalar::Float;
        s.d = d;
        return scalar(s, true);
    }
    bool string(std::string& v) {
        Scalar s;
        s.kind = Scalar::String;
        s.s = &v;
        return scalar(s, false);
    }
    bool binary(std::vector<std::uint8_t>&) { return false; }
    bool start_object(std::size_t) { return event(driver_.start(First::Object)); }
    bool key(std::string& k) { return event(driver_.key(k)); }
    bool end_object() { return event(driver_.end(First::Object)); }
    bool start_array(std::size_t) { return event(driver_.start(First::Array)); }
    bool end_array() { return event(driver_.end(First::Array)); }

    // position is the library's own byte count. The message is built here, and returning false
    // stops the parse.
    bool parse_error(std::size_t position, const std::string& last_token,
                     const nlohmann::detail::exception& ex) {
        syntax_error(position, last_token, ex.what(), ex.id);
        return false;
    }

    std::string message;  // set when reading failed

private:
    std::size_t consumed() const { return static_cast<std::size_t>(high - text_.data()); }

    bool scalar(Scalar& s, bool number) {
        std::size_t end = consumed();
        // The number's end is known only when the next byte was read.
        if (number && end > 0 && end <= text_.size() && !is_number_char(text_[end - 1])) --end;
        cur_end_ = end;
        return finish(driver_.scalar(s));
    }
    bool event(bool ok) {
        cur_end_ = consumed();
        return finish(ok);
    }
    // On failure, the error's At hint is turned into a byte index. prev_end_ advances only on
    // success, so it marks the end of the last accepted token.
    bool finish(bool ok) {
        if (!ok) {
            const Err& e = *driver_.error();
            message = e.message + position_text(text_, index_of(e.at));
            return false;
        }
        prev_end_ = cur_end_;
        return true;
    }
    std::size_t value_start() const {
        // Skips whitespace, commas and colons after the last accepted token to reach the first
        // byte of the value now being read.
        std::size_t i = prev_end_;
        while (i < text_.size() && (is_ws(text_[i]) || text_[i] == ',' || text_[i] == ':')) ++i;
        return i;
    }
    std::size_t next_non_ws(std::size_t i) const {
        while (i < text_.size() && is_ws(text_[i])) ++i;
        return i;
    }
    // PeekStart is one past the value's first byte, so position_text names that byte; in "[1, {"
    // the object starts at 4 and is reported at column 5.
    std::size_t index_of(At at) const {
        switch (at) {
            case At::End: return cur_end_;
            case At::Start: return value_start();
            case At::PeekStart: return std::min(value_start() + 1, text_.size());
        }
        return cur_end_;
    }

    // Maps the library's errors to fixed messages by matching substrings of its exception text, so
    // a change in the library's wording changes which branch is taken. The checks run from the
    // most specific to the most general.
    void syntax_error(std::size_t position, const std::string& last_token, std::string_view what,
                      int id) {
        const std::size_t len = text_.size();
        auto at = [&](std::string_view msg, std::size_t index) {
            message = std::string(msg) + position_text(text_, index);
        };
        // Once the root is complete, any error must be extra content. For example, "1 2" gives
        // trailing characters at column 3.
        if (driver_.done()) {
            std::size_t i = next_non_ws(prev_end_);
            at("trailing characters", std::min(i + 1, len));
            return;
        }
        if (id == 406) {  // a number too large for a double
            at("number out of range", std::min(position, len));
            return;
        }
        auto has = [&](std::string_view needle) { return what.find(needle) != std::string_view::npos; };
        // String errors are placed at the library's position, except an unterminated string, which
        // is reported at the end of the text.
        if (has("missing closing quote")) {
            at("EOF while parsing a string", len);
            return;
        }
        if (has("control character")) {
            at("control character (\\u0000-\\u001F) found while parsing a string", std::min(position, len));
            return;
        }
        if (has("ill-formed UTF-8")) {
            at("invalid unicode code point", std::min(position, len));
            return;
        }
        if (has("surrogate")) {
            at("lone leading surrogate in hex escape", std::min(position, len));
            return;
        }
        if (has("after backslash") || has("'\\u' must be followed")) {
            at("invalid escape", std::min(position, len));
            return;
        }
        // Where the offending token starts, and what stood before it.
        std::size_t start = next_non_ws(prev_end_);
        // The byte before the token, skipping whitespace, tells a bracket that directly follows a
        // comma.
        std::size_t before = start;
        while (before > 0 && is_ws(text_[before - 1])) --before;
        char prev = before > 0 ? text_[before - 1] : '\0';
        // The last significant byte picks the message: "[1," ends in a comma and gives "a value",
        // "[1" inside an array gives "a list", and a text ending in "{" gives "an object".
        if (start >= len || has("end of input")) {
            // Find the last significant byte to tell "a value" from "a list".
            std::size_t j = len;
            while (j > 0 && is_ws(text_[j - 1])) --j;
            char last = j > 0 ? text_[j - 1] : '\0';
            const char* what_eof = "EOF while parsing a value";
            if (last != ',' && last != ':' && j > 0) {
                if (driver_.in_array()) what_eof = "EOF while parsing a list";
                else if (driver_.in_object()) what_eof = "EOF while parsing an object";
            }
            if (j > 0 && (last == '[') ) what_eof = "EOF while parsing a list";
            if (j > 0 && (last == '{')) what_eof = "EOF while parsing an object";
            at(what_eof, len);
            return;
        }
        // Placed one past the token's start, i.e. at the number's first byte.
        if (has("invalid number")) {
            at("invalid number", std::min(start + 1, len));
            return;
        }
        char c = text_[start];
        // For example, "[1,]" finds the comma at 2 and the ']' at 3, giving trailing comma at
        // column 4.
        if (c == ',') {
            std::size_t after = next_non_ws(start + 1);
            if (after < len && (text_[after] == ']' || text_[after] == '}')) {
                at("trailing comma", std::min(after + 1, len));
                return;
            }
        }
        // The same mistake seen from the bracket's side, when the comma lies before the token's
        // start.
        if ((c == ']' || c == '}') && prev == ',') {
            at("trailing comma", std::min(start + 1, len));
            return;
        }
        // A misspelt literal such as "tru" gives "expected ident" at the library's position.
        if (has("invalid literal") && (c == 't' || c == 'f' || c == 'n')) {
            at("expected ident", std::min(position, len));
            return;
        }
        // The parser's context in the library's message picks the final text; "expected value"
        // stays when none matches.
        std::string_view msg = "expected value";
        if (has("parsing object key")) msg = "key must be a string";
        else if (has("parsing object separator")) msg = "expected `:`";
        else if (has("while parsing object -")) msg = "expected `,` or `}`";
        else if (has("while parsing array -")) msg = "expected `,` or `]`";
        (void)last_token;
        at(msg, std::min(start + 1, len));
    }

    std::string_view text_;
    Driver& driver_;
    std::size_t cur_end_ = 0;
    std::size_t prev_end_ = 0;
};

// Replays an already parsed tree as the same events the text parser would send. Recursion goes
// deeper only after d.start succeeded, so depth stays within max_depth. Errors here carry no
// position.
bool walk(const nlohmann::json& v, Driver& d) {
    switch (v.type()) {
        case nlohmann::json::value_t::object: {
            if (!d.start(First::Object)) return false;
            for (auto it = v.begin(); it != v.end(); ++it) {
                std::string k = it.key();
                if (!d.key(k) || !walk(it.value(), d)) return false;
            }
            return d.end(First::Object);
        }
        case nlohmann::json::value_t::array: {
            if (!d.start(First::Array)) return false;
            for (const auto& e : v)
                if (!walk(e, d)) return false;
            return d.end(First::Array);
        }
        default: break;
    }
    Scalar s;
    // The copy outlives d.scalar, since s.s points at it and a StringFrame moves out of it.
    std::string str;
    switch (v.type()) {
        case nlohmann::json::value_t::null: s.kind = Scalar::Null; break;
        case nlohmann::json::value_t::boolean: s.kind = Scalar::Bool; s.b = v.get<bool>(); break;
        case nlohmann::json::value_t::number_integer:
            s.kind = Scalar::Int;
            s.i = v.get<std::int64_t>();
            // Non-negative integers are handed over as Uint, so a frame sees the same kind for
            // them however the tree stored them.
            if (s.i >= 0) {
                s.kind = Scalar::Uint;
                s.u = static_cast<std::uint64_t>(s.i);
            }
            break;
        case nlohmann::json::value_t::number_unsigned: s.kind = Scalar::Uint; s.u = v.get<std::uint64_t>(); break;
        case nlohmann::json::value_t::number_float: s.kind = Scalar::Float; s.d = v.get<double>(); break;
        case nlohmann::json::value_t::string:
            s.kind = Scalar::String;
            str = v.get<std::string>();
            s.s = &str;
            break;
        // Any other kind, such as binary, reaches the frames as null.
        default: s.kind = Scalar::Null; break;
    }
    return d.scalar(s);
}

}  // namespace

// Parses text into the frame tree. Errors are messages carrying the line and column of the
// problem.
Result<void, JsonError> read_into(std::string_view text, std::unique_ptr<Frame> root,
                                  const ReadOptions& options) {
    // A byte-order mark is not whitespace, and no value starts with it.
    if (!text.empty() && static_cast<unsigned char>(text[0]) == 0xEF)
        return unexpected(JsonError{"expected value at line 1 column 1"});
    Driver driver(std::move(root), options.max_depth);
    SaxHandler handler(text, driver);
    // high starts at the text's start, so positions count from 0 until the parser reads.
    handler.high = text.data();
    CountingIter first{text.data(), &handler.high};
    CountingIter last{text.data() + text.size(), &handler.high};
    bool ok = false;
    try {
        // strict makes the parser demand the end of input after the root, which sends extra
        // content to syntax_error's trailing branch. With ignore_comments false, comments are
        // syntax errors.
        ok = nlohmann::json::sax_parse(first, last, &handler, nlohmann::json::input_format_t::json,
                                       /*strict=*/true, /*ignore_comments=*/false);
    } catch (const std::exception& e) {
        // An exception the parse lets out becomes an error result instead of leaving this
        // function.
        return unexpected(JsonError{std::string("invalid JSON: ") + e.what()});
    }
    // The root must also be complete. The fallback text covers a failure that left no message.
    if (!ok || !driver.done()) {
        if (handler.message.empty()) handler.message = "EOF while parsing a value" + std::string(" at line 1 column 0");
        return unexpected(JsonError{std::move(handler.message)});
    }
    return {};
}

Result<void, JsonError> walk_into(const nlohmann::json& value, std::unique_ptr<Frame> root) {
    // The same nesting limit as for text bounds the recursion of walk().
    Driver driver(std::move(root), ReadOptions{}.max_depth);
    // "invalid value" stands in only when the walk failed without the driver recording an error.
    if (!walk(value, driver)) {
        return unexpected(JsonError{driver.error() ? driver.error()->message : "invalid value"});
    }
    return {};
}

}  // namespace detail

// Reads any JSON text into a dynamic tree; a repeated key keeps its last value, and on failure the
// partial tree is dropped.
Result<nlohmann::json, JsonError> read_value(std::string_view text, const ReadOptions& options) {
    nlohmann::json out;
    auto r = detail::read_into(text, detail::value_frame(&out), options);
    if (!r) return unexpected(std::move(r).error());
    return out;
}

}  // namespace qm::json
