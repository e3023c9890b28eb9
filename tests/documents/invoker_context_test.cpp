// The invoker context: defaults, setters, and the deep copy each action takes.
#include "documents/invoker_context.h"

#include <gtest/gtest.h>

namespace quon {
namespace {

// Checks what the one-argument constructor leaves: the given language, the same three redirect
// tokens on both sides, both validation flags true, neither timeout flag set, and every string,
// run code and validation record at its default value.
TEST(DocInvokerContext, NewContextDefaults) {
    InvokerContext c("en");
    const std::vector<std::string> tokens = {">", ">>", "|"};
    EXPECT_EQ(c.language, "en");
    EXPECT_EQ(c.inventory_redirect_tokens, tokens);
    EXPECT_EQ(c.execution_redirect_tokens, tokens);
    EXPECT_TRUE(c.validation.system_valid);
    EXPECT_TRUE(c.validation.os_valid);
    EXPECT_FALSE(c.cli_inventory_timeout_set);
    EXPECT_FALSE(c.cli_update_timeout_set);
    // Pointers let one loop check all five strings in place.
    for (const std::string* text :
         {&c.inventory_passthrough, &c.execution_passthrough, &c.execution_extra_arguments,
          &c.install_path_command, &c.inventory_message}) {
        EXPECT_TRUE(text->empty());
    }
    EXPECT_EQ(c.inventory_run_code, 0u);
    EXPECT_EQ(c.execution_run_code, 0u);
    EXPECT_EQ(c.validation.package, SoftwareComponent{});
    EXPECT_EQ(c.validation.inventory, RXVInventory{});
    EXPECT_EQ(c.validation.smbios, SMBIOSInventory{});
}

// The flag passed to set_passthrough_command picks the side: true writes inventory_passthrough,
// false writes execution_passthrough, and neither call touches the other field.
TEST(DocInvokerContext, PassthroughGoesToOneSideOnly) {
    InvokerContext c("en");
    c.set_passthrough_command("inv-cmd", true);
    EXPECT_EQ(c.inventory_passthrough, "inv-cmd");
    EXPECT_EQ(c.execution_passthrough, "");
    c.set_passthrough_command("exec-cmd", false);
    EXPECT_EQ(c.inventory_passthrough, "inv-cmd");
    EXPECT_EQ(c.execution_passthrough, "exec-cmd");
    // set_install_path overwrites rather than appends, so the last call wins.
    c.set_install_path("first");
    c.set_install_path("second");
    EXPECT_EQ(c.install_path_command, "second");
}

// Copy construction must give the action its own state: changes in the copy to a scalar, a string,
// the nested device and display vectors and the token list all leave the flow as it was, so no
// storage is shared.
TEST(DocInvokerContext, ActionCopyIsDeep) {
    InvokerContext flow("en");
    SupportedDevice device;
    device.componentID = 7;
    device.displays = {{"en", "d"}};
    flow.validation.package.supported_devices = {device};
    flow.validation.valid_devices = {ValidDevice{device, InventoryDevice{}}};

    InvokerContext action = flow;  // what an action starts with
    action.inventory_run_code = 30;
    action.inventory_message = "seen only by the action";
    action.validation.package.supported_devices[0].displays[0].cdata = "changed";
    action.validation.valid_devices[0].inventory_device.version = "9";
    action.inventory_redirect_tokens.push_back("2>");

    EXPECT_EQ(flow.inventory_run_code, 0u);
    EXPECT_EQ(flow.inventory_message, "");
    EXPECT_EQ(flow.validation.package.supported_devices[0].displays[0].cdata, "d");
    EXPECT_EQ(flow.validation.valid_devices[0].inventory_device.version, "");
    // Three is the default token count; had the vector been shared, the push_back on the copy
    // would make it four.
    EXPECT_EQ(flow.inventory_redirect_tokens.size(), 3u);
}

}  // namespace
}  // namespace quon
