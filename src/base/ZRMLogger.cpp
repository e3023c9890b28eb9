#include "base/ZRMLogger.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/ZRMMutex.h"
#include "base/ZRMTime.h"
#include "base/library_files.h"
#include "base/testing_hooks.h"
#include "base/trace_text.h"

namespace {

constexpr const char* kLevelNames[] = {"NONE", "FATAL", "ERROR", "WARN", "INFO", "TRACE", "DEBUG"};

struct LoggerMutexTag {};

// Process-wide state, created on first use and never destroyed.
struct LoggerState {
    ZRMLogConfig config;
    std::FILE* internalStream = nullptr;
    std::FILE* userStream = nullptr;
};

LoggerState& State() {
    static auto* state = new LoggerState();
    return *state;
}

ZRMMutex* LoggerMutex() { return ZRMGetProcessMutex<LoggerMutexTag>(); }

class LoggerLock {
  public:
    LoggerLock() { ZRMMutex::Lock(LoggerMutex()); }
    ~LoggerLock() { ZRMMutex::Unlock(LoggerMutex()); }
    LoggerLock(const LoggerLock&) = delete;
    LoggerLock& operator=(const LoggerLock&) = delete;
};

// Appends to the file, creating it when missing, but never through what an
// installer left under its name (a link, a hard link to a file elsewhere, a
// FIFO, a device): that is replaced by a new file. Readable by the owner
// only, since traces may carry controller data.
std::FILE* OpenTraceFile(const ZRMFile& file) {
    const std::string path = file.GetPath().ToUTF8();
    if (path.empty()) return nullptr;
    std::string cause;
    const int fd = quon::base::open_trace_log(path, true, cause);
    if (fd < 0) return nullptr;
    std::FILE* stream = fdopen(fd, "a");
    if (stream == nullptr) close(fd);
    return stream;
}

bool FormatEndsWithNewline(const char* format) {
    const std::size_t length = std::strlen(format);
    return length > 0 && format[length - 1] == '\n';
}

std::string Format(const char* format, va_list args) {
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length <= 0) return std::string();
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<std::size_t>(length));
    return text;
}

// The message as the trace files receive it, with the line feed that ends it:
// the format's own final line feed, else one added. Its arguments carry outside
// texts, so none of its lines after the first may pass for a trace line.
std::string MessageLine(const char* format, va_list args) {
    std::string message = Format(format, args);
    if (FormatEndsWithNewline(format) && !message.empty() && message.back() == '\n') {
        message.pop_back();
    }
    return quon::base::trace_message_text(message) + "\n";
}

}  // namespace

ZRMLogConfig::ZRMLogConfig() : m_internalLogLevel(0), m_userLogLevel(0) {}
ZRMLogConfig::~ZRMLogConfig() = default;

bool ZRMLogConfig::SetModuleName(const ZRMString& name) {
    m_moduleName = name;
    return true;
}
ZRMString ZRMLogConfig::GetModuleName() const { return m_moduleName; }

bool ZRMLogConfig::SetInternalLogLevel(int level) {
    m_internalLogLevel = level;
    return true;
}
int ZRMLogConfig::GetInternalLogLevel() const { return m_internalLogLevel; }

bool ZRMLogConfig::SetUserLogLevel(int level) {
    m_userLogLevel = level;
    return true;
}
int ZRMLogConfig::GetUserLogLevel() const { return m_userLogLevel; }

bool ZRMLogConfig::SetUserLogFile(const ZRMFile& file) {
    m_userLogFile = file;
    return true;
}
ZRMFile ZRMLogConfig::GetUserLogFile() const { return m_userLogFile; }

bool ZRMLogConfig::SetInternalLogFile(const ZRMFile& file) {
    m_internalLogFile = file;
    return true;
}
ZRMFile ZRMLogConfig::GetInternalLogFile() const { return m_internalLogFile; }

bool ZRMLogger::Initialize(const ZRMLogConfig& config) {
    LoggerLock lock;
    LoggerState& state = State();
    bool ok = true;
    if (state.internalStream == nullptr) {
        const ZRMFile file = config.GetInternalLogFile();
        state.internalStream = OpenTraceFile(file);
        if (state.internalStream == nullptr) {
            std::fprintf(stderr, "Error in %s opening user log file: %s\n", "Initialize",
                         file.GetPath().ToUTF8().c_str());
            ok = false;
        }
    }
    if (state.userStream == nullptr && config.GetUserLogLevel() != 0) {
        const ZRMFile file = config.GetUserLogFile();
        state.userStream = OpenTraceFile(file);
        if (state.userStream == nullptr) {
            std::fprintf(stderr, "Error in %s opening user log file: %s\n", "Initialize",
                         file.GetPath().ToUTF8().c_str());
            ok = false;
        }
    }
    // Installed under the lock, so a thread already logging never sees it half
    // written.
    state.config = config;
    return ok;
}

void ZRMLogger::LogMessage(const ZRMString& function, const ZRMString& file, int line, int level,
                           const char* format, ...) {
    LoggerLock lock;
    LoggerState& state = State();
    if (state.internalStream == nullptr || state.userStream == nullptr || format == nullptr) {
        return;
    }
    const char* levelName = (level >= 0 && level <= 6) ? kLevelNames[level] : "";
    const ZRMTime now = ZRMTime::Now();
    ZRMString date, time;
    now.GetDateString(date, true);
    now.GetTimeString(time);
    const std::string module = state.config.GetModuleName().ToUTF8();
    const std::string dateText = date.ToUTF8();
    const std::string timeText = time.ToUTF8();
    const std::string functionText = function.ToUTF8();
    const std::string fileText = file.ToUTF8();
    va_list args;
    va_start(args, format);
    const std::string message = MessageLine(format, args);
    va_end(args);

    std::fprintf(state.internalStream, "%s %-5s : %s %s %-40s() %-30s:%3d ", module.c_str(),
                 levelName, dateText.c_str(), timeText.c_str(), functionText.c_str(),
                 fileText.c_str(), line);
    std::fwrite(message.data(), 1, message.size(), state.internalStream);

    const int userLevel = state.config.GetUserLogLevel();
    const bool echo = userLevel != 0 && level <= userLevel && (userLevel == 5) == (level == 5);
    if (!echo) return;
    if (level == 5) {
        // From here on the echo goes to standard error for the rest of the process;
        // the user log file stays open.
        state.userStream = stderr;
    }
    std::fprintf(state.userStream, "%s %-5s : %s %s %-40s() %-30s:%d ", module.c_str(), levelName,
                 dateText.c_str(), timeText.c_str(), functionText.c_str(), fileText.c_str(), line);
    std::fwrite(message.data(), 1, message.size(), state.userStream);
}

bool ZRMLogger::Close() {
    LoggerLock lock;
    LoggerState& state = State();
    if (state.userStream != nullptr && state.userStream != stderr) {
        std::fclose(state.userStream);
        state.userStream = nullptr;
    }
    if (state.internalStream != nullptr) {
        std::fclose(state.internalStream);
        state.internalStream = nullptr;
    }
    return true;
}

namespace quon::base::testing {

void reset_zrm_logger_for_testing() {
    ZRMLogger::Close();
    LoggerLock lock;
    State() = LoggerState();
}

}  // namespace quon::base::testing
