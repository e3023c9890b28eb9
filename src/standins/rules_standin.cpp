// STAND-IN until the activation-rule engine lands: no rules, no message.
#include "quon/library_side.h"

extern "C" {
int32_t get_activation_rule_details(void) { return 0; }
char* get_activation_rule_message(void) { return nullptr; }
void free_activation_rule_message(void) {}
}
