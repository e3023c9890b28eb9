// Placeholder: filled in with the on-disk record.
#include "core/installer_group.h"

namespace quon {

void note_installer_group(pid_t) {}
void clear_installer_group() {}
bool earlier_installer_group_alive() { return false; }

}  // namespace quon
