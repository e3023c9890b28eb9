#include "base/CDebugLogger.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>

#include "base/library_files.h"
#include "base/system_seams.h"
#include "base/testing_hooks.h"
#include "base/trace_text.h"

CDebugLogger::CDebugLogger()
    : m_fileName("debug.log"), m_stream(nullptr), m_failed(false), m_isOpen(false) {}

CDebugLogger* CDebugLogger::GetInstance() {
    // Never freed: callers may trace until the very end of the process.
    static CDebugLogger* instance = new CDebugLogger();
    return instance;
}

bool CDebugLogger::Open(const std::string& name) {
    if (m_isOpen) return true;
    m_fileName = name;
    // Made anew, so that nothing an installer left under the name (a link, a
    // hard link to a file elsewhere, a FIFO, a device) is written through.
    std::string cause;
    const int fd = quon::base::open_trace_log(name, false, cause);
    if (fd >= 0) {
        m_stream = fdopen(fd, "w");
        if (m_stream == nullptr) close(fd);
    }
    m_failed = m_stream == nullptr;
    if (m_stream != nullptr) m_isOpen = true;
    return false;
}

bool CDebugLogger::Close() {
    if (m_stream == nullptr) return true;
    if (std::fclose(m_stream) != 0) m_failed = true;
    m_stream = nullptr;
    return !m_failed;
}

void CDebugLogger::WriteLine(const char* sourceFile, std::uint32_t line, std::string_view text) {
    char stamp[80] = {};
    std::tm local{};
    if (quon::base::to_local_time(quon::base::current_time(), local)) {
        std::strftime(stamp, sizeof stamp, "[%Y-%m-%dT%H:%M:%S] ", &local);
    }
    if (sourceFile == nullptr) sourceFile = "";
    const char* slash = std::strrchr(sourceFile, '/');
    const char* baseName = slash != nullptr ? slash + 1 : sourceFile;
    // After a close the stream is gone and nothing reaches a file.
    if (m_stream == nullptr) return;
    std::fseek(m_stream, 0, SEEK_END);
    const bool written = std::fprintf(m_stream, "%s: %25s:%5u: ", stamp, baseName, line) >= 0 &&
                         std::fwrite(text.data(), 1, text.size(), m_stream) == text.size() &&
                         std::fputc('\n', m_stream) != EOF;
    if (!written || std::fflush(m_stream) != 0) m_failed = true;
}

void CDebugLogger::Log(const char* sourceFile, std::uint32_t line, const std::string& message) {
    if (!m_isOpen) return;
    // Messages carry outside texts: none of them may begin a line.
    WriteLine(sourceFile, line, quon::base::trace_message_text(message));
}

void CDebugLogger::LogTraceText(const char* sourceFile, std::uint32_t line, std::string_view text) {
    if (!m_isOpen) return;
    WriteLine(sourceFile, line, text);
}

void CDebugLogger::LogStream(const char* sourceFile, std::uint32_t line,
                             std::ostringstream& stream) {
    if (!m_isOpen) return;
    Log(sourceFile, line, stream.str());
    stream.str(std::string());
    stream.clear();
}

void CDebugLogger::LogStream(const char* sourceFile, std::uint32_t line,
                             std::stringstream& stream) {
    if (!m_isOpen) return;
    Log(sourceFile, line, stream.str());
    stream.str(std::string());
    stream.clear();
}

namespace quon::base::testing {

void reset_debug_logger_for_testing() {
    CDebugLogger* logger = CDebugLogger::GetInstance();
    logger->Close();
    // The same instance stays, as callers may hold it; only its state starts over.
    logger->m_fileName = "debug.log";
    logger->m_failed = false;
    logger->m_isOpen = false;
}

}  // namespace quon::base::testing
