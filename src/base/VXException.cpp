/*
 * Stores an error code with the message in wide form and a narrow copy built once at construction,
 * so every getter only returns a stored value or a pointer into one.
 */
#include "base/VXException.h"

VXException::VXException(int code, const VXUString& message)
    : m_code(code), m_message(message), m_narrow(message.c_str()) {}

// m_narrow is built from m_message, which is declared and so initialised first; the wide and
// narrow texts then describe the same message.
VXException::VXException(int code, const char* message)
    : m_code(code), m_message(message), m_narrow(m_message.c_str()) {}

VXException::VXException(int code, const wchar_t* message)
    : m_code(code), m_message(message), m_narrow(m_message.c_str()) {}

VXException::VXException(const VXException& other) = default;
VXException& VXException::operator=(const VXException& other) = default;
VXException::~VXException() = default;

int VXException::GetErrorCode() const { return m_code; }
VXUString VXException::GetErrorMessage() const { return m_message; }
const wchar_t* VXException::GetWideMessage() const { return m_message.c_str(); }
VXString VXException::GetNarrowMessage() const { return m_narrow; }
const char* VXException::GetMessageText() const { return m_narrow.c_str(); }
