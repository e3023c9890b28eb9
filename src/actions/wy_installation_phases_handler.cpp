/*
 * Runs the command that one installation phase configures in PIEConfig.xml. It parses the
 * configuration from the extraction folder, picks the plugin by context name, runs that plugin's
 * CliToStdout command there under the plugin's timeout, and maps the exit code to a result.
 */
#include "actions/action_steps.h"
#include "actions/cmd_execute.h"
#include "core/logger.h"
#include "documents/pieconfig.h"

namespace quon::detail {
ResultCode invoke_handle_installation_phases(const std::string& context_name,
                                             const std::string& extraction_dir) {
    debug("invoke_handle_installation_phases - start");
    const std::optional<PIEConfig> config = parse_pieconfig_xml(extraction_dir);
    if (!config) {
        debug("Parsing PIEConfig.xml Failed with exit code ()");
        debug("invoke_handle_installation_phases  - end");
        return map_exit_code(rc::Failure);
    }
    debug("Parsing PIEConfig.xml Success");

    // Any context name other than UnInstall or PreInstall, an empty one included, takes the
    // PostInstall plugin.
    const PluginConfig* plugin = &config->plugins.PostInstall;
    const char* label = "Postinstall Command : ";
    if (context_name == "UnInstall") {
        plugin = &config->plugins.UnInstall;
        label = "Uninstall Command : ";
    } else if (context_name == "PreInstall") {
        plugin = &config->plugins.PreInstall;
        label = "Preinstall Command : ";
    }
    const std::string& command = plugin->CliToStdout;
    // An empty command returns Failure as it is, without going through map_exit_code.
    if (command.empty()) return rc::Failure;
    debug(label + command);

    const CmdExecResult run = run_cmd_with_timeout(command, extraction_dir, plugin->timeout);
    debug("invoke_handle_installation_phases  - end");
    return map_exit_code(static_cast<ResultCode>(run.exit_code()));
}

}  // namespace quon::detail
