/*
 * Setters on the per-run context: one routes a passthrough text to the inventory or execution
 * field by check mode, the other stores the install path command.
 */
#include "documents/invoker_context.h"

#include <utility>

namespace quon {

InvokerContext::InvokerContext(std::string language_text) : language(std::move(language_text)) {}

void InvokerContext::set_passthrough_command(const std::string& text, bool check_mode) {
    if (check_mode) {
        inventory_passthrough = text;
    } else {
        execution_passthrough = text;
    }
}

void InvokerContext::set_install_path(const std::string& text) { install_path_command = text; }

}  // namespace quon
