// The page's files (index.html, the script modules, ui.css, notification.wav), carried
// inside the program: the build turns this folder's files into constants.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace qm::web {

struct Asset {
    std::string_view name;  // file name in this folder, e.g. "ui.js"
    std::span<const std::uint8_t> bytes;
};

// The embedded file of that name, byte for byte; none when the folder held
// no such file at build time.
std::optional<std::span<const std::uint8_t>> find_asset(std::string_view name);

// Every embedded file, in name order.
std::span<const Asset> all_assets();

}  // namespace qm::web
