/*
 * Fills in an application package's install command: the command line of the "InstallPath" feature
 * in PIEConfig.xml is split at its first two "$" signs, and the given path replaces the
 * placeholder between them. Any refusal (not an "APAC" component, unreadable configuration,
 * missing feature or missing dollar) returns (1, empty).
 */
#include "runner/flows/cmd_install_path.h"

#include "core/logger.h"
#include "documents/pieconfig.h"

namespace quon {
std::optional<std::size_t> find_dollar(std::string_view text) {
    const std::size_t at = text.find('$');
    if (at == std::string_view::npos) return std::nullopt;
    return at;
}

std::pair<std::uint8_t, std::string> form_application_install_path(
    const std::string& component_type, const std::string& install_path) {
    debug("form_application_install_path - begin ().");
    const std::pair<std::uint8_t, std::string> failed{1, {}};
    if (component_type != "APAC") {
        debug("Install Path option is supported only in application QAF.");
        return failed;
    }
    const std::optional<PIEConfig> config = parse_pieconfig_xml("./");
    if (!config) {
        debug(" Parsing PIEConfig.xml failed!!! PIEConfig.xml could not be read");
        return failed;
    }
    debug("Parsing PIEConfig.xml Success");
    const Feature& feature = config->features.InstallPath;
    if (feature.name != "InstallPath") {
        debug("InstallPath tag is not found in PIEConfig.xml!!!");
        return failed;
    }
    const std::string& templ = feature.command_line.value;
    const auto first = find_dollar(templ);
    // A "$" at the very start also fails, since the command needs text before the placeholder.
    if (!first || *first == 0) {
        debug("Installpath not able to find $PATH!!!");
        return failed;
    }
    const std::string prefix = templ.substr(0, *first);
    const std::string rest = templ.substr(*first + 1);
    const auto second = find_dollar(rest);
    // "$$" is refused: the placeholder between the signs must not be empty.
    if (!second || *second == 0) {
        debug("Installpath not able to find PATH$!!!");
        return failed;
    }
    // For example, "setup -d $PATH$ -q" with "/opt/x" gives prefix "setup -d ", second "$" at 4 in
    // "PATH$ -q", and "setup -d /opt/x -q".
    const std::string formed = prefix + install_path + rest.substr(*second + 1);
    debug("Appln Installpath : [" + formed + "]");
    return {0, formed};
}

}  // namespace quon
