// Arbitrary bytes through the strict record reader: a record with nested
// records, lists, maps and optional fields, and a whole JSON value. Every
// input gives a value or an error message, never a crash.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json_record.h"

namespace {
struct Inner {
    std::string s;
    std::uint32_t n = 0;
    bool b = false;
};
struct Outer {
    std::string id;
    std::uint64_t version = 0;
    std::vector<Inner> items;
    std::optional<std::string> key;
    std::map<std::string, std::uint64_t> revs;
    nlohmann::json any;
};
}  // namespace

template <>
struct qm::json::Record<Inner> {
    static constexpr std::string_view name = "Inner";
    static constexpr auto fields =
        std::make_tuple(qm::json::field("s", &Inner::s), qm::json::field("n", &Inner::n),
                        qm::json::optional_field("b", &Inner::b));
};
template <>
struct qm::json::Record<Outer> {
    static constexpr std::string_view name = "Outer";
    static constexpr auto fields = std::make_tuple(
        qm::json::field("id", &Outer::id), qm::json::field("version", &Outer::version),
        qm::json::field("items", &Outer::items), qm::json::optional_field("key", &Outer::key),
        qm::json::optional_field("revs", &Outer::revs), qm::json::optional_field("any", &Outer::any));
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto r = qm::json::read<Outer>(text);
    if (!r && r.error().message.empty()) std::abort();
    auto v = qm::json::read_value(text);
    if (v) {
        // What reads as a value writes as text that reads back the same.
        auto again = qm::json::read_value(qm::json::compact(*v));
        if (!again || *again != *v) std::abort();
    }
    return 0;
}
