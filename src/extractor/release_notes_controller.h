// The release notes of the controller record: the descriptor fields and
// PIEInfo.txt as build_release_notes_text reads them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "documents/selfextractable_controller.h"
#include "extractor/release_notes.h"

namespace quon {

namespace release_notes_detail {
// Each descriptor entry that carries a list of Display elements gives the notes only the text of
// its first one. An empty list gives nullopt, which still holds the entry's place.
inline std::optional<std::string> first_display(const std::vector<Display>& displays) {
    if (displays.empty()) return std::nullopt;
    return displays.front().cdata;
}
}  // namespace release_notes_detail

// Copies the package's fields into the input one for one. Devices, brands, models and operating
// systems keep the descriptor's order, and an entry without a Display becomes nullopt rather than
// being dropped.
inline ReleaseNotesInput release_notes_input(const SelfExtractableController& controller) {
    using release_notes_detail::first_display;
    const SoftwareComponent& p = controller.package;
    ReleaseNotesInput in;
    in.title = p.name.text;
    in.release_date = p.releaseDate;
    in.reboot_required = p.rebootRequired;
    in.description = p.description.text;
    for (const auto& device : p.supported_devices)
        in.devices.push_back(first_display(device.displays));
    in.additional_info_display = first_display(p.external_additional_info.displays);
    in.additional_info_url = p.external_additional_info.URL;
    for (const auto& brand : p.supported_systems.brands) {
        // The brand's own Display is read first, then each of its models is appended in order.
        ReleaseNotesBrand b{first_display(brand.displays), {}};
        for (const auto& model : brand.models) b.models.push_back(first_display(model.displays));
        in.brands.push_back(std::move(b));
    }
    for (const auto& os : p.supported_operating_systems) {
        in.operating_systems.push_back(first_display(os.displays));
    }
    // The revision history's first Display becomes the fixes text.
    in.fixes = first_display(p.revision_history.displays);
    in.important_info = first_display(p.important_info.displays);
    in.pie_info = controller.pie_info;
    return in;
}

// Builds the input from the record and composes the text in one call.
inline std::string build_release_notes_text(const SelfExtractableController& controller) {
    return build_release_notes_text(release_notes_input(controller));
}

}  // namespace quon
