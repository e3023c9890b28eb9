// The library side's process-wide trace log. It writes nothing until someone
// opens it, and it opens at most once per process: the first successful Open
// decides the file, and after Close nothing is written for the rest of the run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <string_view>

namespace quon::base::testing {
void reset_debug_logger_for_testing();
}

// Marker file whose presence in the working directory switches tracing on.
inline constexpr char kQafDebugLogMarker[] = "qafdebuglog";
// The SMBIOS reader's trace file.
inline constexpr char kBaseUtilsLogFile[] = "baseutils.log";

class CDebugLogger {
  public:
    // Created on first use without a lock; never freed.
    static CDebugLogger* GetInstance();

    // Truncates and opens `name` unless the logger was opened before. Returns true
    // only when it had been opened before.
    bool Open(const std::string& name);
    // True unless closing reported a failure; the logger stays "opened".
    bool Close();
    // "[%Y-%m-%dT%H:%M:%S] : " + base name (25 columns) + ":" + line (5 columns) +
    // ": " + message + "\n", flushed at once. The message is written as
    // trace_message_text gives it: its lines after the first are marked as
    // continuation lines.
    void Log(const char* sourceFile, std::uint32_t line, const std::string& message);
    // Writes the line as Log does with `text`, which trace_message_text gave
    // (and its caller may have masked or cut since), as the message part as it
    // is: what a caller masks there is what reaches the file.
    void LogTraceText(const char* sourceFile, std::uint32_t line, std::string_view text);
    // Logs the stream's text, then empties the stream and clears its state.
    void LogStream(const char* sourceFile, std::uint32_t line, std::ostringstream& stream);
    void LogStream(const char* sourceFile, std::uint32_t line, std::stringstream& stream);

    CDebugLogger(const CDebugLogger&) = delete;
    CDebugLogger& operator=(const CDebugLogger&) = delete;

  private:
    friend void quon::base::testing::reset_debug_logger_for_testing();

    CDebugLogger();
    void WriteLine(const char* sourceFile, std::uint32_t line, std::string_view text);

    std::string m_fileName;
    std::FILE* m_stream;
    bool m_failed;
    bool m_isOpen;
};
