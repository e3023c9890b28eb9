// The update-rollback command (--urb): undoes a previous firmware update with
// the package's own rollback program instead of installing the package.
#pragma once

#include "core/result_codes.h"
#include "documents/selfextractable_controller.h"

namespace quon {

// 0 done or rollback not supported; 1 host updates refused, the folder could
// not be made or the payload not placed; 11 no payload files; 12 the
// rollback program failed. Reads the package information afresh into
// `controller`.
ResultCode get_is_update_rollback(SelfExtractableController& controller);

}  // namespace quon
