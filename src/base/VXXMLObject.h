// An XML document held as one wide text and questioned by plain text search:
// no tree, no well-formedness check, same-name nesting not understood.
#pragma once

#include <string>
#include <vector>

#include "base/VXString.h"
#include "base/VXUString.h"
#include "base/VXXMLAttribute.h"

class VXXMLObject {
  public:
    VXXMLObject();
    VXXMLObject(const VXXMLObject& other);
    VXXMLObject& operator=(const VXXMLObject& other);
    virtual ~VXXMLObject();

    // Replaces the text with the file's (VXModuleFile); throws its VXException.
    void LoadFile(const VXString& path);
    VXUString GetXML() const;
    void SetXML(const std::wstring& xml);
    // Decoded as UTF-8.
    void SetXML(const std::string& xml);

    // Outer text of every element with that name, in document order.
    std::vector<VXUString> GetElements(const std::wstring& name) const;
    // Outer text of the first element with that name; empty when there is none.
    VXUString GetElementXml(const std::wstring& name) const;
    VXUString GetRootElementName() const;
    // Inner text of the first element with that name.
    VXUString GetElementValue(const std::wstring& name) const;
    // Inner text, or the trimmed content of its CDATA section.
    VXUString GetElementCData(const std::wstring& name) const;
    // Children named `name` of the first element of `text`.
    static std::vector<VXUString> GetChildElements(const std::wstring& text,
                                                   const std::wstring& name);

    std::vector<VXUString> GetAttributeValues(const std::wstring& element,
                                              const std::wstring& attribute) const;
    VXUString GetAttributeValue(const std::wstring& element, const std::wstring& attribute) const;
    VXString GetAttributeValue(const std::string& element, const std::string& attribute) const;
    int GetAttributeInt(const std::wstring& element, const std::wstring& attribute) const;
    int GetAttributeInt(const std::string& element, const std::string& attribute) const;
    double GetAttributeFloat(const std::wstring& element, const std::wstring& attribute) const;
    double GetAttributeFloat(const std::string& element, const std::string& attribute) const;
    // For every element whose keyAttribute equals key (case ignored): the value of
    // resultAttribute.
    std::vector<VXUString> FindAttributeValues(const std::wstring& element,
                                               const std::wstring& resultAttribute,
                                               const std::wstring& keyAttribute,
                                               const std::wstring& key) const;
    VXUString FindAttributeValue(const std::wstring& element, const std::wstring& resultAttribute,
                                 const std::wstring& keyAttribute, const std::wstring& key) const;
    VXString FindAttributeValue(const std::string& element, const std::string& resultAttribute,
                                const std::string& keyAttribute, const std::string& key) const;
    // Every element with that name, the content inserted before its end tag,
    // joined (the document itself is not changed).
    VXUString AppendToElements(const std::wstring& element, const std::wstring& content) const;

    static VXUString EscapeXml(const std::wstring& text);
    static VXUString UnescapeXml(const std::wstring& text);
    static VXUString BuildElement(const std::wstring& name,
                                  const std::vector<VXXMLAttribute>& attributes,
                                  const std::wstring& content);
    // A new document with the XPath result nodes whose `attribute` (lower-cased)
    // is in the comma/semicolon list, plus the root's OperatingSystem and System
    // nodes. No network, no external entities.
    VXUString FilterXml(const std::wstring& list, const std::wstring& xpath,
                        const std::wstring& attribute) const;

  private:
    VXUString m_xml;
};
