// The install path of an application package (--installpath=): the package's
// "InstallPath" feature holds an installer command line with a placeholder
// between two "$" signs, which the given path replaces.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quon {

// (0, formed command) or (1, empty). Reads PIEConfig.xml of the working
// directory (the extraction folder).
std::pair<std::uint8_t, std::string> form_application_install_path(
    const std::string& component_type, const std::string& install_path);

// The byte position of the first "$", if any.
std::optional<std::size_t> find_dollar(std::string_view text);

}  // namespace quon
