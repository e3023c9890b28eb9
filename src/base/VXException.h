// The VX classes' exception: an error code and a message. Thrown and caught by
// value.
#pragma once

#include "base/VXString.h"
#include "base/VXUString.h"

// The file exists but cannot be opened for reading.
inline constexpr int kVXErrorFileOpen = 6046;
// The path does not exist or names a directory.
inline constexpr int kVXErrorFileNotFound = 6047;

class VXException {
  public:
    VXException(int code, const VXUString& message);
    // The narrow message is decoded as UTF-8.
    VXException(int code, const char* message);
    VXException(int code, const wchar_t* message);
    VXException(const VXException& other);
    VXException& operator=(const VXException& other);
    virtual ~VXException();

    int GetErrorCode() const;
    VXUString GetErrorMessage() const;
    // Valid as long as this object.
    const wchar_t* GetWideMessage() const;
    // UTF-8 form of the message.
    VXString GetNarrowMessage() const;
    // UTF-8 form of the message, valid as long as this object.
    const char* GetMessageText() const;

  private:
    int m_code;
    VXUString m_message;
    VXString m_narrow;
};
