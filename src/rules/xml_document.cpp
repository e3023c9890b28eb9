#include "rules/xml_document.h"

#include <libxml/parser.h>

namespace quon::rules {

namespace {

// The texts come from files a package carries, so nothing in them may reach the
// network or pull in outside content; libxml2's own error printing is
// suppressed because the engine reports through its trace instead.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

std::string TakeXmlString(xmlChar* value) {
    if (value == nullptr) return {};
    std::string text(reinterpret_cast<const char*>(value));
    xmlFree(value);
    return text;
}

}  // namespace

XmlDocument::XmlDocument(const std::string& text) {
    doc_ =
        xmlReadDoc(reinterpret_cast<const xmlChar*>(text.c_str()), nullptr, nullptr, kParseOptions);
}

XmlDocument::~XmlDocument() {
    if (doc_ != nullptr) xmlFreeDoc(doc_);
}

xmlNodePtr XmlDocument::Root() const {
    return doc_ == nullptr ? nullptr : xmlDocGetRootElement(doc_);
}

xmlNodePtr XmlDocument::FirstChild(xmlNodePtr node) const {
    // An entity reference's children link points at the shared declaration,
    // not at nodes of this document: treat it as childless.
    if (doc_ == nullptr || node == nullptr || node->type == XML_ENTITY_REF_NODE) return nullptr;
    return node->children;
}

std::string XmlDocument::NodeName(xmlNodePtr node) const {
    if (doc_ == nullptr || node == nullptr || node->name == nullptr) return {};
    return reinterpret_cast<const char*>(node->name);
}

std::string XmlDocument::Attribute(xmlNodePtr node, const char* name) const {
    const auto* attr = reinterpret_cast<const xmlChar*>(name);
    if (doc_ == nullptr || node == nullptr || xmlHasProp(node, attr) == nullptr) return {};
    return TakeXmlString(xmlGetProp(node, attr));
}

std::string XmlDocument::NodeText(xmlNodePtr node) const {
    if (doc_ == nullptr || node == nullptr) return {};
    return TakeXmlString(xmlNodeListGetString(doc_, node->children, 1));
}

std::string XmlDocument::Serialise(xmlNodePtr node) const {
    if (doc_ == nullptr || node == nullptr) return {};
    xmlBufferPtr buffer = xmlBufferCreate();
    if (buffer == nullptr) return {};
    std::string text;
    if (xmlNodeDump(buffer, doc_, node, 0, 1) > 0 && xmlBufferContent(buffer) != nullptr) {
        text.assign(reinterpret_cast<const char*>(xmlBufferContent(buffer)),
                    static_cast<size_t>(xmlBufferLength(buffer)));
    }
    xmlBufferFree(buffer);
    return text;
}

}  // namespace quon::rules
