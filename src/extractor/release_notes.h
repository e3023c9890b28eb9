// The release notes: the text composed from the package descriptor and
// PIEInfo.txt, and the pager "less" that shows it (and the version report).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quon {

// The maker's one-line notice at the head of the release notes and the
// version report.
extern const std::string_view kMakerNotice;

// The 194-byte prompt setting of the pager, given to "less" only.
extern const std::string_view kLessPrompt;

// What the release notes read of the descriptor; a missing Display is
// `nullopt` and leaves its line out.
struct ReleaseNotesBrand {
    std::optional<std::string> display;
    std::vector<std::optional<std::string>> models;
};

struct ReleaseNotesInput {
    std::string title;
    std::string release_date;
    bool reboot_required = false;
    std::string description;
    std::vector<std::optional<std::string>> devices;
    std::optional<std::string> additional_info_display;
    std::string additional_info_url;
    std::vector<ReleaseNotesBrand> brands;
    std::vector<std::optional<std::string>> operating_systems;
    std::optional<std::string> fixes;
    std::optional<std::string> important_info;
    std::string pie_info;
};

std::string build_release_notes_text(const ReleaseNotesInput& input);

// Shows the text in "less" (found through the search path) on the terminal
// and returns when the pager has ended. Sets LESSSECURE=1 in the program's own
// environment first; the runner writes the text into the pager's standard
// input itself, so a text of any length reaches it. Nothing is reported.
// Once the run is ending (see set_pager_stop_descriptor) the pager is ended
// and the call returns.
void show_release_notes(std::string text);

// A descriptor that turns readable for good once the run is ending (-1:
// none); the pager watches it. Set once, before any pager runs.
void set_pager_stop_descriptor(int fd);

}  // namespace quon
