/*
 * VXXMLObject holds one XML text as wide characters and mostly answers queries about it by plain
 * string search rather than by parsing. The unnamed-namespace helpers find a start tag by name,
 * pair it with the first matching end tag as an ElementSpan, and cut outer text, inner text or an
 * attribute value out of it. The const query methods build on these helpers and leave the held
 * text unchanged. EscapeXml, UnescapeXml and BuildElement are static and serve VXXMLAttribute and
 * callers that build markup. FilterXml alone parses the text with libxml2, selects nodes by XPath
 * and a key list, and returns a newly written document.
 */
#include "base/VXXMLObject.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <algorithm>
#include <cstdlib>
#include <cwctype>
#include <memory>
#include <string>
#include <vector>

#include "base/VXModuleFile.h"
#include "base/VXTextAlgorithms.h"

namespace {

using std::wstring;
constexpr auto npos = wstring::npos;

// The name of the first tag from `from` that is not a processing instruction or
// XML declaration; empty for a closing tag or when there is no tag.
wstring FirstElementName(const wstring& text, std::size_t from = 0) {
    // For "<?xml version=\"1.0\"?><root a=\"1\">" the first tag yields "?xml" and is skipped, and
    // the second yields "root"; "<a/>" yields "a" because the name stops at the first space, '/'
    // or '>'.
    for (std::size_t open = text.find(L'<', from); open != npos; open = text.find(L'<', open + 1)) {
        const std::size_t end = text.find_first_of(L" />", open + 1);
        const wstring name = vx::detail::TrimBlanks<wstring>(
            text.substr(open + 1, end == npos ? npos : end - open - 1));
        if (!name.empty() && name[0] == L'?') continue;
        return name;
    }
    return wstring();
}

struct StartTag {
    std::size_t pos = npos;
    wstring text;
    // True for a tag ending in "/>", such as "<a x=\"1\"/>".
    bool SelfClosing() const { return text.size() >= 2 && text[text.size() - 2] == L'/'; }
};

// The start tag of an element named exactly `name`, searched from `from`.
StartTag FindStartTag(const wstring& xml, const wstring& name, std::size_t from) {
    const wstring opening = L"<" + name;
    // A hit whose full name differs is passed over: searching "item" in "<items><item/>" first
    // finds "<items", whose name is "items", then resumes after its '>' and finds "<item/>".
    for (std::size_t pos = xml.find(opening, from); pos != npos; pos = xml.find(opening, from)) {
        const std::size_t close = xml.find(L'>', pos);
        const wstring candidate = xml.substr(pos, close == npos ? npos : close - pos + 1);
        if (FirstElementName(candidate) == name) return StartTag{pos, candidate};
        // No '>' remains anywhere after this point, so no later candidate could be complete
        // either.
        if (close == npos) break;
        from = close + 1;
    }
    return StartTag{};
}

wstring EndTag(const wstring& name) { return L"</" + name + L">"; }

struct ElementSpan {
    std::size_t start = npos;  // of the start tag
    std::size_t end = npos;    // just after the element
    std::size_t innerStart = npos;
    std::size_t innerEnd = npos;
    bool Found() const { return start != npos; }
};

// The first element named `name` from `from`; the first end tag of that name
// closes it, so a nested element of the same name cuts it short.
ElementSpan FindElement(const wstring& xml, const wstring& name, std::size_t from) {
    const StartTag tag = FindStartTag(xml, name, from);
    if (tag.pos == npos) return ElementSpan{};
    const std::size_t afterTag = tag.pos + tag.text.size();
    // A self-closing element gets an empty inner range placed at its end, so innerStart == end
    // marks it; AppendToElements relies on that.
    if (tag.SelfClosing()) return ElementSpan{tag.pos, afterTag, afterTag, afterTag};
    const wstring endTag = EndTag(name);
    const std::size_t endPos = xml.find(endTag, tag.pos);
    // Finding no end tag, or one that lies inside the start tag itself (for example in an
    // attribute value), means no element.
    if (endPos == npos || endPos < afterTag) return ElementSpan{};
    return ElementSpan{tag.pos, endPos + endTag.size(), afterTag, endPos};
}

wstring OuterText(const wstring& xml, const ElementSpan& span) {
    return span.Found() ? xml.substr(span.start, span.end - span.start) : wstring();
}

wstring InnerText(const wstring& xml, const ElementSpan& span) {
    return span.Found() ? xml.substr(span.innerStart, span.innerEnd - span.innerStart) : wstring();
}

std::vector<wstring> OuterTexts(const wstring& xml, const wstring& name) {
    std::vector<wstring> elements;
    // Each search resumes at the previous element's end, so an element nested inside an earlier
    // match is not listed on its own.
    for (ElementSpan span = FindElement(xml, name, 0); span.Found();
         span = FindElement(xml, name, span.end)) {
        elements.push_back(OuterText(xml, span));
    }
    return elements;
}

// The value of the first occurrence of `attribute` anywhere in an element's
// outer text (plain text search, see the class comment).
wstring AttributeValue(const wstring& element, const wstring& attribute) {
    if (attribute.empty()) return wstring();
    const std::size_t at = element.find(attribute);
    if (at == npos) return wstring();
    // For "<item name=\"Disk\" size=\"4\"/>" and "size", the piece is "size=\"4\"", '=' is at 4
    // and the quote at 5, and the value is what lies between that quote and the piece's last
    // character: "4".
    const std::size_t firstQuote = element.find(L'"', at);
    const std::size_t secondQuote = firstQuote == npos ? npos : element.find(L'"', firstQuote + 1);
    const std::size_t close = element.find(L'>', at);
    std::size_t pieceEnd;
    // The piece ends after the second double quote when that quote comes before the tag's '>';
    // otherwise it ends at the first '/' or '>'. std::min works because a missing '/' is npos.
    if (secondQuote != npos && (close == npos || secondQuote < close)) {
        pieceEnd = secondQuote + 1;
    } else {
        pieceEnd = std::min(element.find(L'/', at), close);
        if (pieceEnd == npos) pieceEnd = element.size();
    }
    const wstring piece = element.substr(at, pieceEnd - at);
    const std::size_t equals = piece.find(L'=', attribute.size());
    if (equals == npos) return wstring();
    // Only double-quoted values are read: an unquoted value such as x=5 has no quote in its piece
    // and yields empty.
    const std::size_t quote = piece.find(L'"', equals);
    if (quote == npos || piece.empty() || quote + 1 > piece.size() - 1) return wstring();
    return piece.substr(quote + 1, piece.size() - 1 - (quote + 1));
}

std::string Narrow(const wstring& text) { return VXString(text.c_str()); }
VXUString Wide(const std::string& text) { return VXUString(text); }

// Only A to Z change; other bytes, including UTF-8 sequences, pass unchanged, so keys compare
// case-insensitively for ASCII letters only.
std::string LowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

void ReplaceEvery(wstring& text, const wstring& find, const wstring& with) {
    // Searching resumes after the inserted text, so a replacement that contains the searched text
    // is not rescanned and the loop ends.
    for (std::size_t pos = text.find(find); pos != npos; pos = text.find(find, pos + with.size())) {
        text.replace(pos, find.size(), with);
    }
}

// These deleters let unique_ptr release libxml2 objects on every early return in FilterXml.
struct XmlDocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct XPathContextFree {
    void operator()(xmlXPathContext* context) const { xmlXPathFreeContext(context); }
};
struct XPathObjectFree {
    void operator()(xmlXPathObject* object) const { xmlXPathFreeObject(object); }
};
using XPathObjectPtr = std::unique_ptr<xmlXPathObject, XPathObjectFree>;

// xmlXPathEvalExpression returns null for an expression it cannot evaluate; the wrapper then holds
// null, and callers test for it.
XPathObjectPtr Evaluate(xmlXPathContext* context, const std::string& expression) {
    return XPathObjectPtr(
        xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expression.c_str()), context));
}

void CopyNodes(const xmlXPathObject* result, xmlDoc* target, xmlNode* root) {
    if (result == nullptr || result->nodesetval == nullptr) return;
    for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
        // The 1 requests a recursive copy owned by target, so the copy does not depend on the
        // source document; a node that fails to copy is skipped.
        xmlNode* copy = xmlDocCopyNode(result->nodesetval->nodeTab[i], target, 1);
        if (copy != nullptr) xmlAddChild(root, copy);
    }
}

}  // namespace

VXXMLObject::VXXMLObject() = default;
VXXMLObject::VXXMLObject(const VXXMLObject& other) = default;
VXXMLObject& VXXMLObject::operator=(const VXXMLObject& other) {
    if (this != &other) m_xml = other.m_xml;
    return *this;
}
VXXMLObject::~VXXMLObject() = default;

// Replaces the held text with the file's text; nothing is parsed here.
void VXXMLObject::LoadFile(const VXString& path) {
    VXModuleFile file(path);
    m_xml = file.GetText();
}

VXUString VXXMLObject::GetXML() const { return m_xml; }
void VXXMLObject::SetXML(const std::wstring& xml) { m_xml = xml; }
void VXXMLObject::SetXML(const std::string& xml) { m_xml = xml; }

std::vector<VXUString> VXXMLObject::GetElements(const std::wstring& name) const {
    std::vector<VXUString> elements;
    for (const wstring& element : OuterTexts(m_xml, name)) elements.push_back(VXUString(element));
    return elements;
}

VXUString VXXMLObject::GetElementXml(const std::wstring& name) const {
    // Empty when no element of that name exists or when it has no end tag.
    return VXUString(OuterText(m_xml, FindElement(m_xml, name, 0)));
}

VXUString VXXMLObject::GetRootElementName() const { return VXUString(FirstElementName(m_xml)); }

VXUString VXXMLObject::GetElementValue(const std::wstring& name) const {
    // The inner text is returned as it stands, with child markup included and entities not
    // unescaped; a self-closing element gives empty.
    return VXUString(InnerText(m_xml, FindElement(m_xml, name, 0)));
}

VXUString VXXMLObject::GetElementCData(const std::wstring& name) const {
    // Only the first CDATA section counts and only its blanks are trimmed: an inner "<![CDATA[ x
    // ]]>" gives "x". Without a complete section, the whole inner text comes back.
    const wstring inner = InnerText(m_xml, FindElement(m_xml, name, 0));
    static const wstring kOpen = L"<![CDATA[";
    const std::size_t open = inner.find(kOpen);
    if (open == npos) return VXUString(inner);
    const std::size_t close = inner.find(L"]]>", open + kOpen.size());
    if (close == npos) return VXUString(inner);
    const std::size_t start = open + kOpen.size();
    return VXUString(vx::detail::TrimBlanks<wstring>(inner.substr(start, close - start)));
}

std::vector<VXUString> VXXMLObject::GetChildElements(const std::wstring& text,
                                                     const std::wstring& name) {
    std::vector<VXUString> children;
    // Just after the first start tag (declarations and comments are not one).
    std::size_t pos = npos;
    // When no such tag exists, pos stays npos and no children are returned.
    for (std::size_t open = text.find(L'<'); open != npos; open = text.find(L'<', open + 1)) {
        if (open + 1 < text.size() && text[open + 1] != L'?' && text[open + 1] != L'!' &&
            text[open + 1] != L'/') {
            const std::size_t close = text.find(L'>', open);
            if (close != npos) pos = close + 1;
            break;
        }
    }
    // Each pass finds one direct child by tracking depth from pos. The child text starts at pos,
    // so it keeps any text that comes before the child's start tag.
    while (pos != npos && pos < text.size()) {
        int depth = 0;
        std::size_t childEnd = npos;
        for (std::size_t open = text.find(L'<', pos); open != npos;) {
            const std::size_t close = text.find(L'>', open);
            if (close == npos) break;
            const bool special =
                open + 1 < text.size() && (text[open + 1] == L'!' || text[open + 1] == L'?');
            const bool endTag = open + 1 < text.size() && text[open + 1] == L'/';
            const bool selfClosing = close > open && text[close - 1] == L'/';
            if (special) {
                // skipped
            } else if (endTag) {
                if (--depth < 0) break;  // the parent's end tag: no further child
                if (depth == 0) childEnd = close;
            } else if (selfClosing) {
                if (depth == 0) childEnd = close;  // a whole child in itself
            } else {
                ++depth;
            }
            if (childEnd != npos) break;
            open = text.find(L'<', close + 1);
        }
        if (childEnd == npos) break;
        const wstring child = text.substr(pos, childEnd + 1 - pos);
        // For "<list><a/> <b>x</b></list>" and name "b": "<a/>" ends at depth 0 and is dropped by
        // name. The next pass yields " <b>x</b>" with its leading space, and then "</list>" takes
        // depth to -1 and ends the loop.
        if (FirstElementName(child) == name) children.push_back(VXUString(child));
        pos = childEnd + 1;
    }
    return children;
}

std::vector<VXUString> VXXMLObject::GetAttributeValues(const std::wstring& element,
                                                       const std::wstring& attribute) const {
    std::vector<VXUString> values;
    // AttributeValue searches each whole outer text, so a child's attribute can answer for a
    // parent that lacks it. Empty values are left out, so indexes need not line up with
    // GetElements.
    for (const wstring& outer : OuterTexts(m_xml, element)) {
        const wstring value = AttributeValue(outer, attribute);
        if (!value.empty()) values.push_back(VXUString(value));
    }
    return values;
}

VXUString VXXMLObject::GetAttributeValue(const std::wstring& element,
                                         const std::wstring& attribute) const {
    const std::vector<VXUString> values = GetAttributeValues(element, attribute);
    return values.empty() ? VXUString() : values.front();
}

VXString VXXMLObject::GetAttributeValue(const std::string& element,
                                        const std::string& attribute) const {
    // Names are decoded from UTF-8, and the result is converted back through VXString.
    return VXString(GetAttributeValue(Wide(element), Wide(attribute)).c_str());
}

int VXXMLObject::GetAttributeInt(const std::wstring& element, const std::wstring& attribute) const {
    const VXUString value = GetAttributeValue(element, attribute);
    if (value.empty()) return 0;
    // Parsed in base 10 with strtol: "12px" gives 12, "abc" gives 0, and a hex text written with
    // "%.4X", such as "00FF", gives 0.
    return static_cast<int>(std::strtol(Narrow(value).c_str(), nullptr, 10));
}

int VXXMLObject::GetAttributeInt(const std::string& element, const std::string& attribute) const {
    return GetAttributeInt(Wide(element), Wide(attribute));
}

double VXXMLObject::GetAttributeFloat(const std::wstring& element,
                                      const std::wstring& attribute) const {
    const VXUString value = GetAttributeValue(element, attribute);
    if (value.empty()) return 0;
    // The result passes through float, so it keeps only float precision: "0.1" comes back as
    // 0.100000001490116...
    return static_cast<float>(std::strtod(Narrow(value).c_str(), nullptr));
}

double VXXMLObject::GetAttributeFloat(const std::string& element,
                                      const std::string& attribute) const {
    return GetAttributeFloat(Wide(element), Wide(attribute));
}

std::vector<VXUString> VXXMLObject::FindAttributeValues(const std::wstring& element,
                                                        const std::wstring& resultAttribute,
                                                        const std::wstring& keyAttribute,
                                                        const std::wstring& key) const {
    std::vector<VXUString> values;
    const VXUString wanted(key);
    for (const wstring& outer : OuterTexts(m_xml, element)) {
        // The insensitive mode on the left operand makes operator== ignore case, so key "DISK"
        // matches name="disk"; a missing key attribute reads as empty and matches an empty key.
        VXUString keyValue(AttributeValue(outer, keyAttribute));
        keyValue.SetCompareMode(kVXCompareCaseInsensitive);
        // Unlike in GetAttributeValues, a match is kept even when its result attribute is empty.
        if (keyValue == wanted) values.push_back(VXUString(AttributeValue(outer, resultAttribute)));
    }
    return values;
}

VXUString VXXMLObject::FindAttributeValue(const std::wstring& element,
                                          const std::wstring& resultAttribute,
                                          const std::wstring& keyAttribute,
                                          const std::wstring& key) const {
    const std::vector<VXUString> values =
        FindAttributeValues(element, resultAttribute, keyAttribute, key);
    return values.empty() ? VXUString() : values.front();
}

VXString VXXMLObject::FindAttributeValue(const std::string& element,
                                         const std::string& resultAttribute,
                                         const std::string& keyAttribute,
                                         const std::string& key) const {
    return VXString(
        FindAttributeValue(Wide(element), Wide(resultAttribute), Wide(keyAttribute), Wide(key))
            .c_str());
}

// Returns every element of that name with content added before its end tag, joined with nothing
// between them, rather than storing the change. Text outside those elements is left out, and the
// held text is unchanged.
VXUString VXXMLObject::AppendToElements(const std::wstring& element,
                                        const std::wstring& content) const {
    wstring joined;
    for (ElementSpan span = FindElement(m_xml, element, 0); span.Found();
         span = FindElement(m_xml, element, span.end)) {
        wstring outer = OuterText(m_xml, span);
        if (span.innerStart == span.end) {
            // Self-closing: "/>" becomes ">" content "</name>".
            outer.erase(outer.size() - 2);
            outer += L">" + content + EndTag(element);
        } else {
            // innerEnd - start is the end tag's offset within the outer text.
            outer.insert(span.innerEnd - span.start, content);
        }
        joined += outer;
    }
    return VXUString(joined);
}

VXUString VXXMLObject::EscapeXml(const std::wstring& text) {
    // An '&' that already starts one of these entities is kept, so escaping twice gives the same
    // text: "a&b<c" becomes "a&amp;b&lt;c" both times, while "&#38;" becomes "&amp;#38;".
    static const wchar_t* const kEntities[] = {L"&amp;", L"&lt;", L"&gt;", L"&quot;", L"&apos;"};
    wstring escaped;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != L'&') {
            escaped.push_back(text[i]);
            continue;
        }
        const bool entity =
            std::any_of(std::begin(kEntities), std::end(kEntities),
                        [&](const wchar_t* e) { return text.compare(i, std::wcslen(e), e) == 0; });
        escaped += entity ? L"&" : L"&amp;";
    }
    // These four replacements run after the '&' pass, so the '&' they introduce is not escaped
    // again.
    ReplaceEvery(escaped, L"<", L"&lt;");
    ReplaceEvery(escaped, L">", L"&gt;");
    ReplaceEvery(escaped, L"\"", L"&quot;");
    ReplaceEvery(escaped, L"'", L"&apos;");
    return VXUString(escaped);
}

VXUString VXXMLObject::UnescapeXml(const std::wstring& text) {
    wstring plain(text);
    // Only these five named entities are decoded; numeric references such as "&#38;" stay as they
    // are.
    ReplaceEvery(plain, L"&amp;", L"&");
    ReplaceEvery(plain, L"&lt;", L"<");
    ReplaceEvery(plain, L"&gt;", L">");
    ReplaceEvery(plain, L"&quot;", L"\"");
    ReplaceEvery(plain, L"&apos;", L"'");
    return VXUString(plain);
}

VXUString VXXMLObject::BuildElement(const std::wstring& name,
                                    const std::vector<VXXMLAttribute>& attributes,
                                    const std::wstring& content) {
    wstring element = L"<" + name;
    // Each ToXml part begins and ends with a space, giving "<a name=\"x\" >c</a>". Name and
    // content go in unescaped, and an end tag is written even when content is empty.
    for (const VXXMLAttribute& attribute : attributes) element += attribute.ToXml();
    element += L">" + content + EndTag(name);
    return VXUString(element);
}

VXUString VXXMLObject::FilterXml(const std::wstring& list, const std::wstring& xpath,
                                 const std::wstring& attribute) const {
    const std::string bytes = Narrow(m_xml);
    // The text is already decoded: its own encoding declaration no longer holds.
    // No network access, no external entities, no DTD loading.
    std::unique_ptr<xmlDoc, XmlDocFree> source(
        xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, "UTF-8",
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    // A text that fails to parse, or has no root element, gives an empty result.
    if (!source) return VXUString();
    const xmlNode* sourceRoot = xmlDocGetRootElement(source.get());
    if (sourceRoot == nullptr) return VXUString();
    // Declared after source, so it is destroyed first; by the same order, the XPath results are
    // freed before the document they point into.
    std::unique_ptr<xmlXPathContext, XPathContextFree> context(xmlXPathNewContext(source.get()));
    if (!context) return VXUString();

    // The first key ends at ",", later ones at "," or ";".
    std::vector<std::string> keys;
    const std::string listText = Narrow(list);
    // For "a;b,c;d" the keys are "a;b", "c" and "d", all lowered; leading commas are skipped, and
    // an empty list gives no keys.
    std::size_t start = listText.find_first_not_of(',');
    bool first = true;
    while (start != std::string::npos) {
        const std::size_t end = listText.find_first_of(first ? "," : ",;", start);
        keys.push_back(
            LowerAscii(listText.substr(start, end == std::string::npos ? end : end - start)));
        first = false;
        start = end == std::string::npos ? end : listText.find_first_not_of(",;", end);
    }

    std::unique_ptr<xmlDoc, XmlDocFree> target(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")));
    // The new root takes only the source root's name, with no attributes and no namespace.
    xmlNode* root = xmlNewNode(nullptr, sourceRoot->name);
    xmlDocSetRootElement(target.get(), root);

    const std::string attributeName = Narrow(attribute);
    XPathObjectPtr result = Evaluate(context.get(), Narrow(xpath));
    if (result && result->nodesetval != nullptr) {
        for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
            xmlNode* node = result->nodesetval->nodeTab[i];
            xmlChar* value =
                xmlGetProp(node, reinterpret_cast<const xmlChar*>(attributeName.c_str()));
            // Nodes without the attribute, and nodes whose lowered value matches none of the keys,
            // are not copied.
            if (value == nullptr) continue;
            const std::string lowered = LowerAscii(reinterpret_cast<const char*>(value));
            xmlFree(value);
            if (std::find(keys.begin(), keys.end(), lowered) == keys.end()) continue;
            xmlNode* copy = xmlDocCopyNode(node, target.get(), 1);
            if (copy != nullptr) xmlAddChild(root, copy);
        }
    }
    const std::string rootName = reinterpret_cast<const char*>(sourceRoot->name);
    // For a root named Inventory the expressions are "//Inventory//OperatingSystem" and
    // "//Inventory//System". Every such node is copied after the filtered ones, whatever the keys
    // are.
    for (const char* child : {"//OperatingSystem", "//System"}) {
        XPathObjectPtr nodes = Evaluate(context.get(), "//" + rootName + child);
        CopyNodes(nodes.get(), target.get(), root);
    }

    xmlChar* dumped = nullptr;
    int size = 0;
    // The dump is read back as UTF-8 bytes; a failed dump gives an empty result.
    xmlDocDumpMemory(target.get(), &dumped, &size);
    if (dumped == nullptr) return VXUString();
    const std::string text(reinterpret_cast<const char*>(dumped), static_cast<std::size_t>(size));
    xmlFree(dumped);
    return VXUString(text);
}
