/*
 * Forwards each call of the runner's LibrarySide interface to the lockdown manager's functions or
 * to the library side's C entry points, and lets tests put another implementation in its place.
 * The real implementation sits in a constant-initialised holder that is never destroyed.
 * library_side() therefore returns either the pointer set_library_side stored or that holder's
 * object, with one atomic load and no construction or lock on the way.
 */
#include "libside/library_side.h"

#include <atomic>
#include <cstdlib>

#include "base/library_files.h"
#include "core/logger.h"
#include "quon/library_side.h"

namespace quon {
namespace {

class RealLibrarySide final : public LibrarySide {
  public:
    void get_sebrand_details(std::string& text) override { quon::get_sebrand_details(text); }
    SmbiosInventoryResult generate_smbios_inventory() override {
        return quon::generate_smbios_inventory();
    }
    ServerGeneration get_is_system_k17_or_higher() override {
        return quon::get_is_system_k17_or_higher();
    }
    void send_bmc_reset_cmd() override { quon::send_bmc_reset_cmd(); }
    void get_activation_rule_msg(std::string& text) override {
        quon::get_activation_rule_msg(text);
    }
    bool is_locked() override { return pm_is_locked(); }
    SEBrandType branding_type() override { return pm_branding_type(); }

    std::int32_t get_activation_rule_details() override { return ::get_activation_rule_details(); }
    std::uint8_t get_ipmi_pm_details() override { return ::GetIPMIPMDetails(); }
    std::int32_t get_redfish_pm_details() override { return ::GetRedfishPMDetails(); }
    std::int32_t usbnic_get_status() override { return ::usbnic_get_status(); }
    std::int32_t usbnic_enable() override { return ::usbnic_enable(); }
    std::int32_t usbnic_disable() override { return ::usbnic_disable(); }
    std::int32_t usbnic_take_over_abandoned() override { return ::usbnic_take_over_abandoned(); }
    // The library side hands out a malloc'd text that the caller must free; it is copied and freed
    // here, and null becomes an empty string, so empty means no refusal is pending.
    std::string usbnic_switch_on_refusal() override {
        char* text = ::usbnic_switch_on_refusal();
        if (text == nullptr) return {};
        std::string copy(text);
        std::free(text);
        return copy;
    }
    void request_library_stop() override { ::request_library_stop(); }
};

// Constant-initialised and never destroyed: the termination signal handler
// reaches it, where a construction on first use would take a lock and a
// destroyed object (a signal during exit) would have lost its methods.
union RealHolder {
    // The constexpr constructor lets constinit build the object at compile time, and the empty
    // destructor of the union never runs the member's destructor, so the object outlives every
    // other static.
    constexpr RealHolder() : object() {}
    ~RealHolder() {}
    RealLibrarySide object;
};
constinit RealHolder g_real;
std::atomic<LibrarySide*> g_current{nullptr};
// A lock-free atomic keeps library_side() usable from the termination signal handler, because the
// load can never block on a hidden lock.
static_assert(std::atomic<LibrarySide*>::is_always_lock_free);

}  // namespace

// An installed replacement wins; a null pointer, the initial state, selects the real object.
LibrarySide& library_side() {
    LibrarySide* replaced = g_current.load();
    return replaced != nullptr ? *replaced : g_real.object;
}

void set_library_side(LibrarySide* replacement) { g_current.store(replacement); }

// The sink lambda forwards each note line to the debug log and keeps no state of its own.
void pass_library_notes_to_logs() {
    base::set_run_note_sink([](std::string_view line) { debug(line); });
}

}  // namespace quon
