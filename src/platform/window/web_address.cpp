/*
 * Tells whether a URI is an http or https address with something after the scheme, ignoring letter
 * case.
 */
#include <string>

#include "platform/window.h"

namespace qm::platform {

bool is_web_address(std::string_view uri) {
    auto starts_with_nocase = [&](std::string_view prefix) {
        if (uri.size() < prefix.size()) return false;
        for (std::size_t i = 0; i < prefix.size(); ++i) {
            char c = uri[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != prefix[i]) return false;
        }
        return true;
    };
    // Something must follow the scheme's slashes: a host.
    if (starts_with_nocase("https://")) return uri.size() > 8;
    if (starts_with_nocase("http://")) return uri.size() > 7;
    return false;
}

}  // namespace qm::platform
