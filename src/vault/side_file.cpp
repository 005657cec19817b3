#include "vault/side_file.h"

#include <string>
#include <system_error>

#include "common/bytes.h"
#include "common/file.h"
#include "vault/log.h"

namespace qm {

namespace fs = std::filesystem;

namespace {

bool name_taken(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

Status keep_unreadable_aside(const fs::path& vault_path, const fs::path& link_or_file,
                             const std::function<bool(std::string_view)>& reads_cleanly) {
    // A file kept through a link is moved aside where it lies; the link stays
    // for the write that follows.
    const fs::path file = final_link_target(link_or_file);
    std::error_code ec;
    const auto st = fs::status(file, ec);
    // A missing file is simply created; a folder or anything else that is not
    // a plain file is not ours to move, and the write itself will report it.
    if (ec || !fs::is_regular_file(st)) return {};

    auto bytes = read_file(file);
    if (bytes.has_value() && reads_cleanly(*bytes)) return {};

    const std::string stem = ".corrupt-" + std::to_string(now_secs());
    fs::path aside = file;
    aside += stem;
    for (int n = 2; name_taken(aside); ++n) {
        aside = file;
        aside += stem + "-" + std::to_string(n);
    }
    QM_TRY(rename_file(file, aside));

    append_log(vault_path, path_text(file.filename()) + " did not read cleanly; kept aside as " +
                               path_text(aside.filename()));
    return {};
}

}  // namespace qm
