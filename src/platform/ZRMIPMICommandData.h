// The wrapper the IPMI library puts around a caller's IPMICommandBuffer for the
// length of one request.
#pragma once

#include <cstdint>

#include "platform/IPMICommandBuffer.h"

class CZRMIPMICommandData {
  public:
    // Zeroes the response bytes and clears the polling state of the named settings.
    explicit CZRMIPMICommandData(IPMICommandBuffer* buffer);
    virtual ~CZRMIPMICommandData();

    CZRMIPMICommandData(const CZRMIPMICommandData&) = delete;
    CZRMIPMICommandData& operator=(const CZRMIPMICommandData&) = delete;

    IPMICommandBuffer* GetBuffer() const { return m_buffer; }
    std::uint8_t* GetRequestBuffer();
    std::uint8_t* GetResponseBuffer(std::uint32_t index);
    std::uint32_t GetRequestLength() const;
    std::uint32_t GetResponseLength() const;
    void SetResponseLength(std::uint32_t length);
    IPMIRetryConfig* GetRetryConfig() const;
    void SetRetryConfig(IPMIRetryConfig* settings);

    std::int32_t GetRetryCount() const;
    std::int32_t GetRetryInterval() const;
    std::int32_t GetPollingInterval() const;
    std::int32_t GetPollingCount() const;
    std::int32_t GetPollingState() const;
    std::uint8_t GetPollingFlag() const;
    void SetRetryCount(std::int32_t value);
    void SetRetryInterval(std::int32_t value);
    void SetPollingInterval(std::int32_t value);
    void SetPollingCount(std::int32_t value);
    void SetPollingState(std::int32_t state, std::uint8_t flag);

    // Both refuse a length of 256 or more.
    bool SetRequestBufferData(const std::uint8_t* source, std::uint32_t length);
    bool SetResponseBufferData(const std::uint8_t* source, std::uint32_t length);
    bool IsPollingRequired() const;

  private:
    IPMICommandBuffer* m_buffer;
};
