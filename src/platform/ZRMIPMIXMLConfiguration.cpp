/*
 * Reads an XML settings file into a libxml2 document and answers integer lookups from it, each
 * value clamped to the range its key allows. Initialize reads the file once, with a size bound and
 * no network access, and keeps the document until FreeDocument. GetDefaultConfigNode finds the
 * element whose name attribute is "Default" under the root, then that element's own "Default"
 * child, and caches the result. GetConfigInt calls Initialize when needed and reads a child
 * element of that cached node. FreeDocument drops the document, the cache and the flag together,
 * so the next lookup parses again, possibly from a path given with SetConfigFile.
 */
#include "platform/ZRMIPMIXMLConfiguration.h"

#include <libxml/parser.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/library_files.h"
#include "platform/LinuxImpl.h"
#include "platform/ZRMIPMITrace.h"

namespace {

// The configuration holds a few numbers: no file of it comes near this.
constexpr std::uint64_t kMaxConfigBytes = std::uint64_t{1} << 20;

// A key name and the inclusive bounds of its value. The name is compared with strcmp against the
// same element name that GetConfigInt looks up.
struct Limits {
    const char* name;
    long low;
    long high;
};

// The file is outside input: a negative or absurd value would mean billions of
// attempts or pauses of weeks, so every key is clamped to a sane range.
const Limits kLimits[] = {
    {"RetryCount", 0, 100},
    {"RetryInterval", 0, 60 * 1000},
    {"PollingInterval", 0, 60 * 60 * 1000},
    {"PollingCount", 0, 1000},
};

// The bounds come from the first table entry of that name. A name the table does not list is
// bounded only to int's range, so the cast in GetConfigInt cannot wrap. For example, RetryCount
// 500 gives 100, RetryCount -3 gives 0, and PollingInterval 4000000 gives 3600000.
long Clamp(const char* name, long value) {
    for (const Limits& limits : kLimits) {
        if (std::strcmp(limits.name, name) == 0) {
            if (value < limits.low) return limits.low;
            if (value > limits.high) return limits.high;
            return value;
        }
    }
    if (value < INT_MIN) return INT_MIN;
    if (value > INT_MAX) return INT_MAX;
    return value;
}

// Text and comment nodes between elements fail the type check. The attribute is read without a
// namespace and must be exactly "Default". The attribute's copy is freed whether or not it
// matches.
bool HasNameDefault(xmlNodePtr node) {
    if (node->type != XML_ELEMENT_NODE) return false;
    xmlChar* name = xmlGetNoNsProp(node, BAD_CAST "name");
    bool match = name != nullptr && xmlStrcmp(name, BAD_CAST "Default") == 0;
    if (name != nullptr) xmlFree(name);
    return match;
}

}  // namespace

// Nothing is read here: the file is parsed on the first Initialize.
ZRMIPMIXMLConfig::ZRMIPMIXMLConfig(const ZRMString& path)
    : m_path(path), m_initialized(false), m_document(nullptr), m_defaultNode(nullptr) {}

// The parsed document is released only by FreeDocument, not by the destructor.
ZRMIPMIXMLConfig::~ZRMIPMIXMLConfig() = default;

// Built on the first call and never deleted, so the reference stays valid until the process exits.
// The file name is relative, so it is looked up in the working directory current when Initialize
// runs.
ZRMIPMIXMLConfig& ZRMIPMIXMLConfig::Instance() {
    static ZRMIPMIXMLConfig* config =
        new ZRMIPMIXMLConfig(ZRMString("ZRMIPMIConfig.xml", ZRMStringEncoding::UTF8));
    return *config;
}

bool ZRMIPMIXMLConfig::Initialize() {
    const std::string path = m_path.ToUTF8();
    ZRMIPMI_INFO("ZRMIPMIXMLConfig::Initialize(%s) Entering", path.c_str());
    // After one successful parse the file is not read again, even when SetConfigFile has changed
    // the path; only FreeDocument clears this flag.
    if (m_initialized) return true;
    if (PlatformIsFileExists(path)) {
        ZRMIPMI_INFO("ZRMIPMIXMLConfig::Initialize() File exist");
        // Read as the library reads its files in the folder (a regular file
        // only, never waited on), of bounded size. No network, no entity
        // substitution, no DTD loading.
        std::string bytes, said;
        // The second size test keeps the int length passed to xmlReadMemory in range. NOERROR and
        // NOWARNING keep libxml2 from printing diagnostics of its own.
        if (quon::base::read_library_file(path, bytes, said, kMaxConfigBytes) &&
            bytes.size() <= kMaxConfigBytes) {
            m_document =
                xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), path.c_str(), nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        }
        // On a failed read or parse the flag stays false, so each later GetConfigInt calls
        // Initialize again and tries the file anew.
        if (m_document != nullptr) {
            m_initialized = true;
        } else {
            ZRMIPMI_ERROR("Parse unsuccessful");
        }
    } else {
        ZRMIPMI_ERROR("ZRMIPMIXMLConfig::Initialize() - File Not Found");
    }
    ZRMIPMI_ERROR("ZRMIPMIXMLConfig::Initialize() Leaving");
    return m_initialized;
}

xmlNodePtr ZRMIPMIXMLConfig::GetDefaultConfigNode() {
    ZRMIPMI_INFO("ZRMIPMIXMLConfig::GetDefaultConfigNode entering");
    // Once found, the settings node is cached until FreeDocument. When no node is found, nothing
    // is cached and the next call searches again.
    if (m_defaultNode != nullptr) return m_defaultNode;
    xmlNodePtr root = m_document != nullptr ? xmlDocGetRootElement(m_document) : nullptr;
    if (root == nullptr) {
        ZRMIPMI_ERROR("ZRMRoot is NULL");
        return nullptr;
    }
    xmlNodePtr device = nullptr;
    // Only direct children of the root are searched, and the first match wins.
    for (xmlNodePtr child = root->children; child != nullptr; child = child->next) {
        if (HasNameDefault(child)) {
            device = child;
            break;
        }
    }
    if (device == nullptr) {
        ZRMIPMI_INFO("No default device configuration node found");
        return nullptr;
    }
    // The settings node is a "Default" child of the "Default" device node, for example
    // <Root><Device name="Default"><Settings name="Default"><RetryCount>3</RetryCount>. Tag names
    // do not matter at these two levels, only the name attribute.
    for (xmlNodePtr child = device->children; child != nullptr; child = child->next) {
        if (HasNameDefault(child)) {
            m_defaultNode = child;
            break;
        }
    }
    if (m_defaultNode == nullptr) return nullptr;
    ZRMIPMI_INFO("ZRMIPMIXMLConfig::GetDefaultConfigNode leaving");
    return m_defaultNode;
}

bool ZRMIPMIXMLConfig::GetConfigInt(const char* name, int* value) {
    ZRMIPMI_INFO("ZRMIPMIXMLConfig::GetConfigInt(%s) Entering", name);
    if (!m_initialized && !Initialize()) {
        ZRMIPMI_ERROR("IPMI configuration not initialized");
        return false;
    }
    xmlNodePtr node = GetDefaultConfigNode();
    if (node == nullptr) {
        ZRMIPMI_ERROR("No default IPMI config found");
        return false;
    }
    for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
        // The first element child whose tag equals the key, case-sensitive, is taken; later
        // elements with the same tag are ignored.
        if (child->type != XML_ELEMENT_NODE || xmlStrcmp(child->name, BAD_CAST name) != 0) continue;
        xmlChar* text = xmlNodeGetContent(child);
        // strtol in base 10 skips leading blanks and ignores trailing text. An empty or
        // non-numeric text reads as 0, and an out-of-range number becomes LONG_MAX or LONG_MIN,
        // which Clamp then bounds.
        long parsed =
            text != nullptr ? std::strtol(reinterpret_cast<const char*>(text), nullptr, 10) : 0;
        if (text != nullptr) xmlFree(text);
        *value = static_cast<int>(Clamp(name, parsed));
        return true;
    }
    // The key is absent: false, and *value is left unchanged.
    return false;
}

// The new path is used only by the next Initialize that actually reads, which means after
// FreeDocument when a document is already loaded.
void ZRMIPMIXMLConfig::SetConfigFile(const ZRMString& path) { m_path = path; }

// The cached node points into the freed document, so it is cleared with it. The call always
// returns true, even with no document loaded.
bool ZRMIPMIXMLConfig::FreeDocument() {
    if (m_document != nullptr) xmlFreeDoc(m_document);
    m_document = nullptr;
    m_defaultNode = nullptr;
    m_initialized = false;
    return true;
}
