// The IPMI library's printf-style trace logger: one internal log that receives
// every line and a user stream that echoes selected levels.
#pragma once

#include "base/ZRMFile.h"
#include "base/ZRMString.h"

enum ZRMLogLevel : int {
    ZRMLogLevelNone = 0,
    ZRMLogLevelFatal = 1,
    ZRMLogLevelError = 2,
    ZRMLogLevelWarn = 3,
    ZRMLogLevelInfo = 4,
    ZRMLogLevelTrace = 5,
    ZRMLogLevelDebug = 6,
};

class ZRMLogConfig {
  public:
    ZRMLogConfig();
    ~ZRMLogConfig();

    bool SetModuleName(const ZRMString& name);
    ZRMString GetModuleName() const;
    // Stored and copied only.
    bool SetInternalLogLevel(int level);
    int GetInternalLogLevel() const;
    // 0: no user log and no echo; 5: echo of level-5 lines only; otherwise levels
    // up to it but 5.
    bool SetUserLogLevel(int level);
    int GetUserLogLevel() const;
    bool SetUserLogFile(const ZRMFile& file);
    ZRMFile GetUserLogFile() const;
    bool SetInternalLogFile(const ZRMFile& file);
    ZRMFile GetInternalLogFile() const;

  private:
    ZRMString m_moduleName;
    int m_internalLogLevel;
    int m_userLogLevel;
    ZRMFile m_userLogFile;
    ZRMFile m_internalLogFile;
};

// Process-wide state, never destroyed.
class ZRMLogger {
  public:
    // Opens the streams not open yet (appending) and installs the configuration.
    // False when an open failed.
    static bool Initialize(const ZRMLogConfig& config);
    // Writes nothing unless both streams are open. The formatted message is
    // written as trace_message_text gives it: its lines after the first are
    // marked as continuation lines.
    static void LogMessage(const ZRMString& function, const ZRMString& file, int line, int level,
                           const char* format, ...) __attribute__((format(printf, 5, 6)));
    static bool Close();
};
