// The kernel IPMI device interface's handling of the send and receive ioctls'
// arguments, shared by the FUSE device (ipmi-sim) and the in-process device of
// the unit tests, so that both keep messages queued exactly when the driver
// does:
//   - a plain receive (IPMICTL_RECEIVE_MSG) into too small a buffer fails with
//     EMSGSIZE and the message stays at the head of the queue;
//   - a truncating receive (IPMICTL_RECEIVE_MSG_TRUNC) hands the cut message
//     over, fails with EMSGSIZE and removes it;
//   - a receive that fails with EINVAL (address buffer too short) or EFAULT
//     (a buffer the driver cannot write) puts the message back at the head;
//   - a send with a null data pointer sends no data, whatever its length says;
//     a data pointer the driver cannot read fails with EFAULT and sends nothing.
#pragma once

#include <linux/ipmi.h>

#include <cstddef>

#include "sim_controller.h"

namespace quon::sim {

// The caller's memory as the driver reaches it (copy_from_user, copy_to_user).
class CallerMemory {
  public:
    // Each copies `length` bytes; false when the caller's side cannot be reached.
    virtual bool read(void* to, const void* from, std::size_t length) = 0;
    virtual bool write(void* to, const void* from, std::size_t length) = 0;

  protected:
    ~CallerMemory() = default;
};

// IPMICTL_SEND_COMMAND with the request record already copied in: 0 or an errno
// value.
int devintf_send(SimEndpoint& endpoint, const ipmi_req& request, CallerMemory& memory);

// IPMICTL_RECEIVE_MSG (truncate false) or IPMICTL_RECEIVE_MSG_TRUNC with the
// receive record already copied in. The result is 0, or an errno value; on 0
// and on EMSGSIZE from a truncating receive `received` is filled and has been
// written back to `record` (the caller's record) as well.
int devintf_receive(SimEndpoint& endpoint, ipmi_recv& received, bool truncate, CallerMemory& memory,
                    void* record);

}  // namespace quon::sim
