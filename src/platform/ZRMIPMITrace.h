// Trace lines of the IPMI library: every line goes to ZRMLogger with the bare
// function name, the unit's file name and the line. The logger drops them unless
// SetupLogging found the marker file.
#pragma once

#include "base/ZRMLogger.h"
#include "base/ZRMString.h"

#define ZRMIPMI_LOG(level, ...)                                                                 \
    ZRMLogger::LogMessage(ZRMString(__func__, ZRMStringEncoding::UTF8),                         \
                          ZRMString(__FILE_NAME__, ZRMStringEncoding::UTF8), __LINE__, (level), \
                          __VA_ARGS__)

#define ZRMIPMI_INFO(...) ZRMIPMI_LOG(ZRMLogLevelInfo, __VA_ARGS__)
#define ZRMIPMI_ERROR(...) ZRMIPMI_LOG(ZRMLogLevelError, __VA_ARGS__)
#define ZRMIPMI_DEBUG(...) ZRMIPMI_LOG(ZRMLogLevelDebug, __VA_ARGS__)
