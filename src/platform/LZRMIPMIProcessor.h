// The command processor: owns one open descriptor of the kernel IPMI device and
// exchanges messages with the management controller through the driver.
#pragma once

#include <cstdint>

#include "platform/ZRMIPMICommandData.h"
#include "platform/platform_hooks.h"

class IIPMICommandProcessor {
  public:
    virtual ~IIPMICommandProcessor() = default;
    // Sends the request, repeating it while the completion code is worth retrying.
    virtual std::uint32_t ExecuteCommand(CZRMIPMICommandData* data) = 0;
    // Opens the device: 0 or 320.
    virtual std::uint32_t Initialize() = 0;
};

class IPMIProcessor : public IIPMICommandProcessor {
  public:
    IPMIProcessor();
    ~IPMIProcessor() override;
    IPMIProcessor(const IPMIProcessor&) = delete;
    IPMIProcessor& operator=(const IPMIProcessor&) = delete;

    std::uint32_t ExecuteCommand(CZRMIPMICommandData* data) override;
    std::uint32_t Initialize() override;
    // One exchange: 0 or 320.
    std::uint32_t Process(CZRMIPMICommandData* data);
    void Release();

    // The open descriptor, or -1 when none is open (0 is a valid descriptor).
    int GetDescriptor() const { return m_fd; }

  private:
    int m_fd;
    // The device the descriptor belongs to.
    quon::platform::IpmiDevice* m_device;
};

class IPMICommandProcessorCreator {
  public:
    // A processor with the device open, or null when no device could be opened.
    static IIPMICommandProcessor* Create();
};

// Writes the hex dump of the wrapped buffer as one INFO trace line.
void LogIPMIResponse(CZRMIPMICommandData* data);

// The dump's text (without the trace line's prefix).
std::string FormatIPMIDump(const IPMICommandBuffer& buffer);
