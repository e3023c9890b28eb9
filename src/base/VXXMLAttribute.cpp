/*
 * VXXMLAttribute keeps a narrow name and a wide value held unescaped. VXXMLObject::UnescapeXml is
 * applied on the way in and EscapeXml in ToXml on the way out, so BuildElement receives attribute
 * text that is already escaped.
 */
#include "base/VXXMLAttribute.h"

#include "base/VXXMLObject.h"

VXXMLAttribute::VXXMLAttribute() = default;
VXXMLAttribute::VXXMLAttribute(const char* name) : m_name(name) {}
// Numbers are formatted by VXUString's constructors and are never empty, so ToXml always writes
// them: 0 becomes "0000".
VXXMLAttribute::VXXMLAttribute(const char* name, std::uint32_t value)
    : m_name(name), m_value(value) {}
VXXMLAttribute::VXXMLAttribute(const char* name, std::int32_t value)
    : m_name(name), m_value(value) {}
// A value of "a&amp;b" is held as "a&b" and written back by ToXml as "a&amp;b".
VXXMLAttribute::VXXMLAttribute(const char* name, const char* value)
    : m_name(name), m_value(VXXMLObject::UnescapeXml(VXUString(value))) {}
VXXMLAttribute::VXXMLAttribute(const VXXMLAttribute& other) = default;

VXXMLAttribute& VXXMLAttribute::operator=(const VXXMLAttribute& other) {
    if (this != &other) {
        m_name = other.m_name;
        m_value = other.m_value;
    }
    return *this;
}

VXUString VXXMLAttribute::GetValue() const { return m_value; }

void VXXMLAttribute::SetValue(const std::wstring& value) {
    m_value = VXXMLObject::UnescapeXml(value);
}

VXUString VXXMLAttribute::ToXml() const {
    if (m_name.empty() || m_value.empty()) return VXUString();
    VXUString text(L" ");
    // The name's bytes are decoded as UTF-8 to join the wide output.
    text += VXUString(static_cast<const std::string&>(m_name));
    text += VXUString(L"=\"");
    text += VXXMLObject::EscapeXml(m_value);
    text += VXUString(L"\" ");
    return text;
}
