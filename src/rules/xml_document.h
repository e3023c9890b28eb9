// A parsed XML text through which the rule engine reads every document. Every
// read answers with an empty text or a null node instead of failing, so a text
// that did not parse simply matches nothing.
#pragma once

#include <libxml/tree.h>

#include <string>

namespace quon::rules {

class XmlDocument {
  public:
    // Parses a NUL-terminated text (the part before the first NUL of `text`).
    // Never reaches the network, loads no DTD and substitutes no entities.
    explicit XmlDocument(const std::string& text);
    ~XmlDocument();
    XmlDocument(const XmlDocument&) = delete;
    XmlDocument& operator=(const XmlDocument&) = delete;

    bool IsParsed() const { return doc_ != nullptr; }
    xmlNodePtr Root() const;
    // First child node of any kind; walk on with node->next.
    xmlNodePtr FirstChild(xmlNodePtr node) const;
    // Text nodes are named "text", comments "comment"; a CDATA section has no name.
    std::string NodeName(xmlNodePtr node) const;
    // Empty when the attribute is absent, the same as when it is empty.
    std::string Attribute(xmlNodePtr node, const char* name) const;
    std::string NodeText(xmlNodePtr node) const;
    // The node and its subtree as XML text.
    std::string Serialise(xmlNodePtr node) const;

  private:
    xmlDocPtr doc_ = nullptr;
};

}  // namespace quon::rules
