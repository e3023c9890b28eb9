/*
 * Builds an IPMIProcessor and hands it out only when its Initialize returns IPMI_SUCCESS; when
 * allocation or initialization fails it deletes what was built and returns null, so the caller
 * owns any non-null result.
 */
#include <new>

#include "platform/LZRMIPMIProcessor.h"
#include "platform/ZRMIPMITrace.h"

IIPMICommandProcessor* IPMICommandProcessorCreator::Create() {
    ZRMIPMI_INFO("IPMICommandProcessorCreator::Create() Entering");
    IPMIProcessor* processor = new (std::nothrow) IPMIProcessor();
    if (processor == nullptr) return nullptr;
    if (processor->Initialize() != IPMI_SUCCESS) {
        delete processor;
        return nullptr;
    }
    ZRMIPMI_INFO("IPMICommandProcessorCreator::Create() Leaving");
    return processor;
}
