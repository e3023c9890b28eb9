/*
 * Reads the installer configuration PIEConfig.xml into a PIEConfig. parse_pieconfig_xml reads the
 * file within the documents' byte bound and passes the content to parse_pieconfig_text, which
 * refuses text that is not UTF-8, strips byte-order marks and runs a PieConfigReader over a pull
 * reader that covers the whole content. The reader keeps a stack of open elements, each with its
 * latest text, and each end element writes into pending state (plugin_, feature_, command_line_,
 * pending_pair_). That state is committed when the enclosing Plugin, Feature, commandLine or
 * Output ends. Any reader error yields nothing plus a fault text.
 */
#include "documents/pieconfig.h"

#include "core/utility.h"
#include "documents/number_text.h"
#include "documents/text_files.h"
#include "documents/xml_pull_reader.h"

namespace quon {
namespace {

// Builds the configuration from the reader's events. Each element's text is
// the character data directly inside it; an empty element has an empty text,
// so <Startfile/> never runs the text of an earlier element as a program.
class PieConfigReader {
  public:
    // Walks events until EndDocument or Error. CopyRequired starts true so that only an explicit
    // "0" turns it off, unlike the false of a default-built PIEConfig.
    std::optional<PIEConfig> read(xml::PullReader& reader, std::string* fault) {
        if (fault != nullptr) fault->clear();
        config_.CopyRequired = true;
        for (;;) {
            xml::Event event = reader.next();
            switch (event.kind) {
                case xml::EventKind::StartElement:
                    open_.push_back(Open{event.name, {}});
                    start_element(event.name, event.attributes);
                    break;
                case xml::EventKind::Text:
                    // A later Text event inside the same element replaces an earlier one, so only
                    // the last run of character data is kept.
                    if (!open_.empty()) open_.back().text = std::move(event.text);
                    break;
                case xml::EventKind::EndElement: {
                    // An end with no open element is ignored.
                    if (open_.empty()) break;
                    // The element is popped before end_element runs, so parent_name() there gives
                    // the enclosing element, for example CliToFile for an Output.
                    Open ended = std::move(open_.back());
                    open_.pop_back();
                    end_element(ended.name, ended.text);
                    break;
                }
                case xml::EventKind::EndDocument:
                    return config_;
                // root_complete() separates content after a finished root from a document that
                // broke before its root ended.
                case xml::EventKind::Error:
                    // Refused either way; said as what it is.
                    if (fault != nullptr)
                        *fault = reader.root_complete()
                                     ? "has text after its root element at " + event.text
                                     : describe_break(reader.break_kind(), event.text);
                    return std::nullopt;
                // Other event kinds change nothing.
                default:
                    break;
            }
        }
    }

  private:
    struct Open {
        std::string name;
        std::string text;
    };

    const std::string* parent_name() const { return open_.empty() ? nullptr : &open_.back().name; }

    // Attributes only fill pending state, which is kept until the matching end element commits it.
    // For a Plugin, any attribute other than description and timeout goes to other_attribute, so
    // with several such attributes the last one wins.
    void start_element(const std::string& name, const std::vector<xml::Attribute>& attributes) {
        for (const auto& a : attributes) {
            if (name == "Plugin") {
                if (a.name == "description") {
                    plugin_.description = a.value;
                } else if (a.name == "timeout") {
                    plugin_.timeout = numtext::int_or_zero<std::uint64_t>(a.value);
                } else {
                    plugin_.other_attribute = numtext::int_or_zero<std::uint64_t>(a.value);
                }
            } else if (name == "Message") {
                // message_id_ is not reset, so a Message without an id takes the id of the
                // previous Message.
                if (a.name == "id") message_id_ = numtext::int_or_zero<std::uint32_t>(a.value);
            } else if (name == "Feature") {
                if (a.name == "name") feature_.name = a.value;
            } else if (name == "commandLine") {
                if (a.name == "value") {
                    command_line_.value = a.value;
                } else {
                    command_line_.other = a.value;
                }
            }
        }
    }

    // Called after the element is popped, with the last text read directly inside it (empty for an
    // empty element).
    void end_element(const std::string& name, const std::string& text) {
        const std::string* parent = parent_name();
        auto parent_is = [&](const char* p) { return parent != nullptr && *parent == p; };
        if (name == "Startfile") {
            plugin_.Startfile = text;
        } else if (name == "OperatingSystem") {
            config_.OperatingSystem = text;
        } else if (name == "CopyRequired") {
            // Only the exact text "0" clears the flag; an empty or other text leaves it true.
            if (text == "0") config_.CopyRequired = false;
        } else if (name == "RebootRequired") {
            // Only the exact text "1" sets this flag, and the same holds for
            // RedfishRollbackRequired.
            if (text == "1") config_.RebootRequired = true;
        } else if (name == "RedfishRollbackRequired") {
            if (text == "1") config_.RedfishRollbackRequired = true;
        } else if (name == "Command") {
            if (parent_is("CliToStdout")) {
                plugin_.CliToStdout = text;
            } else if (parent_is("CliforceToStdout")) {
                plugin_.CliforceToStdout = text;
            } else {
                pending_pair_.command = text;
            }
        } else if (name == "Output") {
            // The pair is committed only under CliToFile or CliforceToFile, and it is cleared
            // either way so a Command never carries over to a later Output.
            pending_pair_.output = text;
            if (parent_is("CliToFile")) {
                plugin_.CliToFile = pending_pair_;
            } else if (parent_is("CliforceToFile")) {
                plugin_.CliforceToFile = pending_pair_;
            }
            pending_pair_ = {};
        } else if (name == "Module") {
            plugin_.modules.push_back(text);
        } else if (name == "Message") {
            // Uses the id taken from the most recent Message start.
            plugin_.messages.push_back(PluginMessage{message_id_, text});
        } else if (name == "Plugin") {
            // A description other than the four named roles, empty included, files the plugin as
            // Execution. A later Plugin with the same role replaces the earlier one, and the reset
            // gives the next Plugin an empty record after the move.
            role(plugin_.description) = std::move(plugin_);
            plugin_ = {};
        } else if (name == "Plugins") {
            // A snapshot: Plugin elements ending after this still change plugins but not this
            // copy.
            config_.plugins_at_plugins_end = config_.plugins;
        } else if (name == "commandLine") {
            feature_.command_line = command_line_;
            command_line_ = {};
        } else if (name == "Feature") {
            // A Feature whose name matches no slot is dropped; the pending feature is reset either
            // way.
            if (Feature* slot = feature_slot(feature_.name)) *slot = feature_;
            feature_ = {};
        } else if (name == "FeatureSet") {
            config_.features_at_featureset_end = config_.features;
        }
    }

    PluginConfig& role(const std::string& description) {
        auto& p = config_.plugins;
        if (description == "Inventory") return p.Inventory;
        if (description == "UnInstall") return p.UnInstall;
        if (description == "PreInstall") return p.PreInstall;
        if (description == "PostInstall") return p.PostInstall;
        return p.Execution;
    }

    Feature* feature_slot(const std::string& name) {
        auto& f = config_.features;
        if (name == "ExtractDrivers") return &f.ExtractDrivers;
        if (name == "InstallDriversOnly") return &f.InstallDriversOnly;
        if (name == "InstallPath") return &f.InstallPath;
        if (name == "DisableForceUpdate") return &f.DisableForceUpdate;
        if (name == "SelectiveUpdate") return &f.SelectiveUpdate;
        if (name == "UnInstallSupported") return &f.UnInstallSupported;
        return nullptr;
    }

    PIEConfig config_;
    std::vector<Open> open_;
    PluginConfig plugin_;
    std::uint32_t message_id_ = 0;
    CommandOutput pending_pair_;
    CommandLine command_line_;
    Feature feature_;
};

// Removes every occurrence of the UTF-8 byte-order mark, not only a leading one, so
// "\xEF\xBB\xBF<a>" becomes "<a>". When no mark is found the text is left untouched and no copy is
// made.
void remove_byte_order_marks(std::string& text) {
    static const std::string kMark = "\xEF\xBB\xBF";
    std::string::size_type at = text.find(kMark);
    if (at == std::string::npos) return;
    std::string kept;
    kept.reserve(text.size());
    std::string::size_type from = 0;
    for (; at != std::string::npos; at = text.find(kMark, from)) {
        kept.append(text, from, at - from);
        from = at + kMark.size();
    }
    kept.append(text, from, std::string::npos);
    text = std::move(kept);
}

}  // namespace

std::optional<PIEConfig> parse_pieconfig_xml(const std::string& folder, std::string* fault) {
    std::error_code error;
    // A read error after the open keeps what was read before it.
    auto text = textfile::read_all(folder + "/PIEConfig.xml", error, /*keep_partial=*/true);
    // fault is set only for a file over the bound or an error of the document category. Any other
    // open failure leaves fault as it was.
    if (!text) {
        // Refused unread, as every document over the bound is: said as such.
        if (fault != nullptr && error == std::errc::file_too_large)
            *fault = textfile::over_bound_text();
        // Not a regular file (left so by an installer): said as what it is.
        if (fault != nullptr && error.category() == textfile::document_category())
            *fault = "is not read: " + error.message();
        return std::nullopt;
    }
    // A partial read, where text is present and error is set, is still parsed.
    return parse_pieconfig_text(std::move(*text), fault);
}

std::optional<PIEConfig> parse_pieconfig_text(std::string content, std::string* fault) {
    // A byte that is not UTF-8 breaks the document there; no part of it is read.
    const textfile::ReadablePart part = textfile::readable_utf8_part(content);
    // Only a NotUtf8 stop refuses the content. Any other stop parses the whole content.
    if (part.stop == textfile::ReadablePart::Stop::NotUtf8) {
        if (fault != nullptr)
            *fault = describe_break(BreakKind::Broken,
                                    textfile::not_valid_at(content, part.length, "UTF-8"));
        return std::nullopt;
    }
    remove_byte_order_marks(content);
    // The configuration is the whole file: what follows its root is read too.
    xml::PullReader reader(content, xml::PullReader::Encoding::Utf8Text,
                           xml::PullReader::Extent::Whole);
    return PieConfigReader().read(reader, fault);
}

}  // namespace quon
