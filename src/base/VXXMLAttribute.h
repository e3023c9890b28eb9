// One attribute for VXXMLObject::BuildElement: the value is kept unescaped and
// escaped when written out.
#pragma once

#include <cstdint>
#include <string>

#include "base/VXString.h"
#include "base/VXUString.h"

class VXXMLAttribute {
  public:
    VXXMLAttribute();
    explicit VXXMLAttribute(const char* name);
    // "%.4X"
    VXXMLAttribute(const char* name, std::uint32_t value);
    // "%.4d"
    VXXMLAttribute(const char* name, std::int32_t value);
    // The UTF-8 value, unescaped.
    VXXMLAttribute(const char* name, const char* value);
    VXXMLAttribute(const VXXMLAttribute& other);
    VXXMLAttribute& operator=(const VXXMLAttribute& other);

    VXUString GetValue() const;
    // Stores the text unescaped.
    void SetValue(const std::wstring& value);
    // " name=\"escaped value\" ", or empty when the name or the value is empty.
    VXUString ToXml() const;

  private:
    VXString m_name;
    VXUString m_value;
};
