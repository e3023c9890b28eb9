// The installer configuration PIEConfig.xml: the package's installer programs
// by role, its optional features, and its copy, reboot and rollback flags.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quon {

struct CommandOutput {
    std::string command;
    std::string output;
    bool operator==(const CommandOutput&) const = default;
};

struct PluginMessage {
    std::uint32_t id = 0;
    std::string text;
    bool operator==(const PluginMessage&) const = default;
};

// One installer program.
struct PluginConfig {
    std::string description;            // selects the role
    std::uint64_t timeout = 0;          // seconds; 0 when it does not convert
    std::uint64_t other_attribute = 0;  // any other Plugin attribute, the last one winning
    std::string Startfile;
    std::string CliToStdout;  // its Command
    CommandOutput CliToFile;
    std::string CliforceToStdout;  // its Command
    CommandOutput CliforceToFile;
    std::vector<std::string> modules;
    std::vector<PluginMessage> messages;
    bool operator==(const PluginConfig&) const = default;
};

struct CommandLine {
    std::string value;  // attribute value
    std::string other;  // any other attribute, the last one winning
    bool operator==(const CommandLine&) const = default;
};

// One optional feature; `name` is empty when the package does not have it.
struct Feature {
    std::string name;
    CommandLine command_line;
    bool operator==(const Feature&) const = default;
};

struct PluginSet {
    PluginConfig Inventory;
    PluginConfig Execution;
    PluginConfig UnInstall;
    PluginConfig PreInstall;
    PluginConfig PostInstall;
    bool operator==(const PluginSet&) const = default;
};

struct FeatureSet {
    Feature ExtractDrivers;
    Feature InstallDriversOnly;
    Feature InstallPath;
    Feature DisableForceUpdate;
    Feature SelectiveUpdate;
    Feature UnInstallSupported;
    bool operator==(const FeatureSet&) const = default;
};

// The default record is the empty configuration that callers use when the
// file cannot be read (all three flags false).
struct PIEConfig {
    std::string OperatingSystem;
    bool CopyRequired = false;
    bool RebootRequired = false;
    bool RedfishRollbackRequired = false;
    PluginSet plugins;                      // filled as each Plugin element ends
    PluginSet plugins_at_plugins_end;       // copies taken when a Plugins element ends
    FeatureSet features;                    // filled as each Feature element ends
    FeatureSet features_at_featureset_end;  // copies taken when a FeatureSet element ends
    bool operator==(const PIEConfig&) const = default;
};

// Reads `folder` + "/PIEConfig.xml". Nothing when the file cannot be opened or
// is not a well-formed XML document; `fault`, when given, then receives what
// is wrong with the document, to follow its name: "is cut short at ", "is
// broken at ", "exceeds the reader's limits at " or "has text after its root
// element at " and where (line, column and message), or "is larger than N
// bytes" for a file over the documents' bound; it stays as it was when the
// file could not be read. Logs nothing.
std::optional<PIEConfig> parse_pieconfig_xml(const std::string& folder,
                                             std::string* fault = nullptr);

// The same for the file's content already in hand: nothing when it is not
// valid UTF-8 (broken at its first byte that is not) or not a well-formed XML
// document.
std::optional<PIEConfig> parse_pieconfig_text(std::string content, std::string* fault = nullptr);

}  // namespace quon
