/*
 * Wraps a caller's IPMICommandBuffer for a single request without owning it. The constructor
 * resets the response area and the polling fields, and the accessors then read and write the
 * buffer's request and response areas and their lengths. Retry and polling values pass through to
 * whatever IPMIRetryConfig the buffer currently points at, which the session may swap in before
 * the command runs.
 */
#include "platform/ZRMIPMICommandData.h"

#include <cstring>

#include "platform/ZRMIPMITrace.h"

namespace {
// Both parts of the buffer hold 255 bytes; lengths from 256 on are refused.
constexpr std::uint32_t kMaxLength = 256;
}  // namespace

// Only the response bytes and the two polling fields are reset; the request bytes, both lengths
// and the retry values stay as the caller set them.
CZRMIPMICommandData::CZRMIPMICommandData(IPMICommandBuffer* buffer) : m_buffer(buffer) {
    ZRMIPMI_INFO("CZRMIPMICommandData::CZRMIPMICommandData() Entering");
    if (m_buffer != nullptr) {
        std::memset(m_buffer->response, 0, sizeof m_buffer->response);
        if (m_buffer->settings != nullptr) {
            m_buffer->settings->PollingState = 0;
            m_buffer->settings->PollingFlag = 0;
        }
    }
    ZRMIPMI_INFO("CZRMIPMICommandData::CZRMIPMICommandData() Leaving");
}

CZRMIPMICommandData::~CZRMIPMICommandData() {
    ZRMIPMI_INFO("CZRMIPMICommandData::~CZRMIPMICommandData() Entering");
    ZRMIPMI_INFO("CZRMIPMICommandData::~CZRMIPMICommandData() Leaving");
}

std::uint8_t* CZRMIPMICommandData::GetRequestBuffer() { return m_buffer->request; }

// The index is a byte offset into the response area and is not checked here, so callers must keep
// it inside the area; ExecuteCommand passes 2 to read the completion code.
std::uint8_t* CZRMIPMICommandData::GetResponseBuffer(std::uint32_t index) {
    return m_buffer->response + index;
}

std::uint32_t CZRMIPMICommandData::GetRequestLength() const { return m_buffer->requestLength; }

std::uint32_t CZRMIPMICommandData::GetResponseLength() const { return m_buffer->responseLength; }

void CZRMIPMICommandData::SetResponseLength(std::uint32_t length) {
    m_buffer->responseLength = length;
}

IPMIRetryConfig* CZRMIPMICommandData::GetRetryConfig() const { return m_buffer->settings; }

// The pointer is stored, not copied, so the settings must live at least as long as this request;
// ProcessCommand uses this to attach the session's own settings.
void CZRMIPMICommandData::SetRetryConfig(IPMIRetryConfig* settings) {
    m_buffer->settings = settings;
}

// A buffer without settings reads as all zero and ignores writes; the session
// always names settings before a request is sent.
std::int32_t CZRMIPMICommandData::GetRetryCount() const {
    return m_buffer->settings ? m_buffer->settings->RetryCount : 0;
}
std::int32_t CZRMIPMICommandData::GetRetryInterval() const {
    return m_buffer->settings ? m_buffer->settings->RetryInterval : 0;
}
std::int32_t CZRMIPMICommandData::GetPollingInterval() const {
    return m_buffer->settings ? m_buffer->settings->PollingInterval : 0;
}
std::int32_t CZRMIPMICommandData::GetPollingCount() const {
    return m_buffer->settings ? m_buffer->settings->PollingCount : 0;
}
std::int32_t CZRMIPMICommandData::GetPollingState() const {
    return m_buffer->settings ? m_buffer->settings->PollingState : 0;
}
std::uint8_t CZRMIPMICommandData::GetPollingFlag() const {
    return m_buffer->settings ? m_buffer->settings->PollingFlag : 0;
}
void CZRMIPMICommandData::SetRetryCount(std::int32_t value) {
    if (m_buffer->settings) m_buffer->settings->RetryCount = value;
}
void CZRMIPMICommandData::SetRetryInterval(std::int32_t value) {
    if (m_buffer->settings) m_buffer->settings->RetryInterval = value;
}
void CZRMIPMICommandData::SetPollingInterval(std::int32_t value) {
    if (m_buffer->settings) m_buffer->settings->PollingInterval = value;
}
void CZRMIPMICommandData::SetPollingCount(std::int32_t value) {
    if (m_buffer->settings) m_buffer->settings->PollingCount = value;
}
// State and flag are always written together and only when settings are attached.
void CZRMIPMICommandData::SetPollingState(std::int32_t state, std::uint8_t flag) {
    if (m_buffer->settings) {
        m_buffer->settings->PollingState = state;
        m_buffer->settings->PollingFlag = flag;
    }
}

// A length of 255 passes and 256 fails; on failure nothing in the buffer changes.
bool CZRMIPMICommandData::SetRequestBufferData(const std::uint8_t* source, std::uint32_t length) {
    if (length >= kMaxLength) {
        ZRMIPMI_INFO(
            "CZRMIPMICommandData::SetRequestBufferData(), Requested Buffer length is greater than "
            "Maximum Request length");
        return false;
    }
    m_buffer->requestLength = length;
    // With a null source only the length is recorded, so a caller can fill the bytes through
    // GetRequestBuffer and still set the length here.
    if (source != nullptr) std::memcpy(m_buffer->request, source, length);
    return true;
}

bool CZRMIPMICommandData::SetResponseBufferData(const std::uint8_t* source, std::uint32_t length) {
    if (length >= kMaxLength) {
        ZRMIPMI_INFO(
            "CZRMIPMICommandData::SetResponseBufferData(), Response length is greater than Maximum "
            "Buffer length");
        return false;
    }
    m_buffer->responseLength = length;
    if (source != nullptr) std::memcpy(m_buffer->response, source, length);
    return true;
}

// Every state other than -1 counts as polling required, including the 0 the constructor writes and
// the 0 read back when no settings are attached.
bool CZRMIPMICommandData::IsPollingRequired() const {
    if (GetPollingState() != -1) {
        ZRMIPMI_INFO(" CZRMIPMICommandData::IsPollingRequired(), Polling is required ");
        return true;
    }
    ZRMIPMI_INFO(" CZRMIPMICommandData::IsPollingRequired(), Polling is not required ");
    return false;
}
