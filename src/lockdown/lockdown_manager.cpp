/*
 * Fills the process-wide branding record from the controller and the SMBIOS tables, and answers
 * the runner's lockdown, branding, generation, reset, activation-rule and SMBIOS-inventory
 * questions. fill_record asks the IPMI library once per process and builds a local SEBrandInfo,
 * then copies it field by field into PM_STATIC_STRUCT under its mutex. get_sebrand_details then
 * uses that record to rewrite the maker's words in a package text. Each controller query opens the
 * IPMI library and closes it again around its own call. The last generation the controller
 * reported is kept in an atomic, so a query refused while the run is ending can still be answered.
 */
#include "lockdown/lockdown_manager.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include "core/logger.h"
#include "core/utility.h"
#include "lockdown/brand_words.h"
#include "pathwalk/read_below.h"
#include "pathwalk/unique_fd.h"
#include "quon/library_side.h"

namespace quon {
namespace {

// A text handed out by the library side: copied as UTF-8 (invalid sequences
// replaced) and released. Null means no text.
std::optional<std::string> take_text(char* text) {
    // The text is freed only when one was handed out; a null pointer owns nothing.
    if (text == nullptr) return std::nullopt;
    std::string copy = to_utf8_lossy(text);
    std::free(text);
    return copy;
}

// A lock of the record that cannot be taken is a broken invariant.
std::unique_lock<std::mutex> lock_record() {
    try {
        return std::unique_lock<std::mutex>(PM_STATIC_STRUCT().mutex);
    } catch (const std::system_error&) {
        std::abort();
    }
}

// Assigns one field through a pointer to member; each call takes and releases the record's lock on
// its own.
template <class Value>
void store(Value SEBrandInfo::*field, const Value& value) {
    auto lock = lock_record();
    PM_STATIC_STRUCT().info.*field = value;
}

// Returns a copy taken under the lock, so no caller keeps a reference into the shared record.
template <class Value>
Value load(Value SEBrandInfo::*field) {
    auto lock = lock_record();
    return PM_STATIC_STRUCT().info.*field;
}

// Builds the result in one left-to-right pass and resumes the search after each match, so the
// inserted text is never searched again. For example, replacing "Quon" by "Quon Ltd" in "Quon"
// gives "Quon Ltd" once. An empty pattern is refused because find would match at every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    std::string result;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(from, start)) != std::string::npos;) {
        result.append(text, start, at - start);
        result.append(to);
        start = at + from.size();
    }
    // A non-empty pattern moves start past zero on any match, so zero here means nothing was found
    // and the text is left as it was, without a copy.
    if (start == 0) return;
    result.append(text, start, std::string::npos);
    text = std::move(result);
}

// Names used only by describe_sebrand_info; "?" covers a value outside the listed enumerators.
const char* name_of(SEBrandInfoStatus status) {
    switch (status) {
        case SEBrandInfoStatus::SEBISAvailable:
            return "SEBISAvailable";
        case SEBrandInfoStatus::SEBISUnavailable:
            return "SEBISUnavailable";
        case SEBrandInfoStatus::SEBISIPMISubSystemFailure:
            return "SEBISIPMISubSystemFailure";
    }
    return "?";
}

const char* name_of(SEBrandType type) {
    switch (type) {
        case SEBrandType::SEBTDefault:
            return "SEBTDefault";
        case SEBrandType::SEBTDebrand:
            return "SEBTDebrand";
        case SEBrandType::SEBTStringRebrand:
            return "SEBTStringRebrand";
        case SEBrandType::SEBTCompleteRebrand:
            return "SEBTCompleteRebrand";
        case SEBrandType::SEBTQuonbrand:
            return "SEBTQuonbrand";
        case SEBrandType::SEBTUnAvailable:
            return "SEBTUnAvailable";
    }
    return "?";
}

std::string flag(bool value) { return value ? "true" : "false"; }

// First part of get_sebrand_details: fill the record from the controller and
// the SMBIOS tables, once per process.
void fill_record() {
    // Only a completed fill sets is_initialized; when the library cannot be loaded nothing is
    // stored, so the next call tries again.
    if (load(&SEBrandInfo::is_initialized)) {
        debug("PM data available.");
        return;
    }
    if (!InitIPMILibrary()) {
        debug("Unable to load the ZRMIPMI Library. Returning NULL");
        UnInitIPMILibrary();
        return;
    }

    // Filled locally so that no lock is held across the IPMI calls; the shared record is written
    // only after the library is closed.
    SEBrandInfo info;
    const int status = GetPMStatus();
    const LockdownStatus lockdown = getlockdownstatus();
    info.is_locked = lockdown.locked;
    // When the query failed, the locked value comes from an earlier query, as LockdownStatus
    // describes, and is still stored.
    if (!lockdown.answered) {
        debug(std::string("Lockdown status query failed; lockdown mode taken as ") +
              (lockdown.locked ? "enabled" : "not enabled"));
    }

    // An empty default product name marks a subsystem failure. In the rebrand cases the
    // product-name check that follows sets brand_info_status again, so an empty default name
    // followed by a non-empty product name still ends as SEBISAvailable.
    auto default_product = [&info] {
        const std::string name = get_default_product_name();
        if (name.empty()) {
            info.brand_info_status = SEBrandInfoStatus::SEBISIPMISubSystemFailure;
        } else {
            info.default_product_name = name;
        }
        return name;
    };

    bool read_smbios = true;
    // PM status 0 means unavailable with default branding and no SMBIOS read. 1 is debrand, 2
    // string rebrand, 3 complete rebrand and 4 the maker's brand. Any other value is a subsystem
    // failure with default branding, yet the SMBIOS names are still read.
    switch (status) {
        case 0:
            info.brand_info_status = SEBrandInfoStatus::SEBISUnavailable;
            info.branding_type = SEBrandType::SEBTDefault;
            read_smbios = false;
            break;
        case 1: {
            info.brand_info_status = SEBrandInfoStatus::SEBISAvailable;
            info.branding_type = SEBrandType::SEBTDebrand;
            const std::string name = default_product();
            debug("PM Debrand Mode: Default Product Name is " + name);
            break;
        }
        case 2:
        case 3: {
            default_product();
            const std::optional<std::string> product = take_text(GetProductName());
            if (product) debug("product name is " + *product);
            if (!product || product->empty()) {
                info.brand_info_status = SEBrandInfoStatus::SEBISIPMISubSystemFailure;
            } else {
                info.brand_info_status = SEBrandInfoStatus::SEBISAvailable;
                info.product_name = *product;
                debug("PM String Rebrand or Complete Rebrand Mode: Product Name is " + *product);
            }
            if (status == 2) {
                debug("PM String Rebrand Mode: ");
                info.branding_type = SEBrandType::SEBTStringRebrand;
            } else {
                debug("PM Complete Rebrand Mode: ");
                info.branding_type = SEBrandType::SEBTCompleteRebrand;
            }
            break;
        }
        case 4:
            info.brand_info_status = SEBrandInfoStatus::SEBISAvailable;
            info.branding_type = SEBrandType::SEBTQuonbrand;
            break;
        default:
            info.brand_info_status = SEBrandInfoStatus::SEBISIPMISubSystemFailure;
            info.branding_type = SEBrandType::SEBTDefault;
            debug("PM Default ERROR PATH");
            break;
    }

    // The manufacturer name and system ID are taken only when non-empty; otherwise they keep
    // SEBrandInfo's default values.
    if (read_smbios) {
        info.branding_information_path.clear();
        if (auto name = take_text(getsmbiosmanufacturername())) {
            debug("manufacturer name is " + *name);
            if (!name->empty()) {
                info.manufacturer_name = *name;
                debug("PM Manufacturer Name: " + *name);
            }
        }
        if (auto id = take_text(GetDefaultSystemID())) {
            debug("Default system id is " + *id);
            if (!id->empty()) {
                info.system_id = *id;
                debug("Default system id: " + *id);
            }
        }
    }
    UnInitIPMILibrary();

    // Fields this function does not assign, such as url and legal_name, carry SEBrandInfo's
    // default values into the record.
    store(&SEBrandInfo::is_initialized, true);
    store(&SEBrandInfo::brand_info_status, info.brand_info_status);
    store(&SEBrandInfo::branding_type, info.branding_type);
    store(&SEBrandInfo::manufacturer_name, info.manufacturer_name);
    store(&SEBrandInfo::system_id, info.system_id);
    store(&SEBrandInfo::product_name, info.product_name);
    store(&SEBrandInfo::default_product_name, info.default_product_name);
    store(&SEBrandInfo::branding_information_path, info.branding_information_path);
    store(&SEBrandInfo::url, info.url);
    store(&SEBrandInfo::legal_name, info.legal_name);
    store(&SEBrandInfo::is_locked, info.is_locked);
    store(&SEBrandInfo::ipmi_driver_error, info.ipmi_driver_error);
    store(&SEBrandInfo::branding_information_populated, info.branding_information_populated);
    store(&SEBrandInfo::product_code, info.product_code);

    // A snapshot is copied under the lock and formatted after the lock is released.
    SEBrandInfo stored;
    {
        auto lock = lock_record();
        stored = PM_STATIC_STRUCT().info;
    }
    debug(describe_sebrand_info(stored));
}

}  // namespace

// Allocated on first use and deliberately leaked, so the record and its mutex stay valid while
// statics are destroyed at exit.
PmStaticStruct& PM_STATIC_STRUCT() {
    static PmStaticStruct* record = new PmStaticStruct();  // never destroyed
    return *record;
}

std::string describe_sebrand_info(const SEBrandInfo& info) {
    return std::string("SEBrandInfo { ") + "is_initialized: " + flag(info.is_initialized) +
           ", brand_info_status: " + name_of(info.brand_info_status) +
           ", branding_type: " + name_of(info.branding_type) +
           ", manufacturer_name: " + quoted_debug(info.manufacturer_name) +
           ", system_id: " + quoted_debug(info.system_id) +
           ", product_name: " + quoted_debug(info.product_name) +
           ", default_product_name: " + quoted_debug(info.default_product_name) +
           ", branding_information_path: " + quoted_debug(info.branding_information_path) +
           ", url: " + quoted_debug(info.url) + ", legal_name: " + quoted_debug(info.legal_name) +
           ", is_locked: " + flag(info.is_locked) +
           ", ipmi_driver_error: " + std::to_string(info.ipmi_driver_error) +
           ", branding_information_populated: " + flag(info.branding_information_populated) +
           ", product_code: " + std::to_string(info.product_code) + " }";
}

// The record is filled first. If its mutex cannot be locked, the text is returned unchanged, and
// the lock is held for the whole rewrite.
void get_sebrand_details(std::string& text) {
    fill_record();

    std::unique_lock<std::mutex> lock;
    try {
        lock = std::unique_lock<std::mutex>(PM_STATIC_STRUCT().mutex);
    } catch (const std::system_error& error) {
        debug(std::string("Failed to lock PM_STATIC_STRUCT: ") + error.what());
        return;
    }
    const SEBrandInfo& info = PM_STATIC_STRUCT().info;
    // With default branding, or a manufacturer that is the maker itself, nothing is rewritten.
    if (info.branding_type == SEBrandType::SEBTDefault ||
        info.manufacturer_name == brand::kMakerName) {
        debug("Default PM or no Identity Module installed, no need to process anything.");
        return;
    }
    // Tabs stay as they are in the rebranded texts.
    const std::string name = escape_xml_attribute(info.manufacturer_name, XmlTab::Keep);
    // With an empty manufacturer, the maker's name will be removed outright. "Quon recommends" is
    // therefore replaced first by the neutral phrase; otherwise removing "Quon" would leave "
    // recommends".
    if (name.empty()) {
        replace_all(text, brand::kVersionAttribute, "Version");
        replace_all(text, brand::kRecommends, brand::kRecommendsNeutral);
    }
    // The legal name must go before the bare name. With manufacturer "Acme" and legal name "Acme
    // Corp", "Quon, Inc." becomes "Acme Corp"; in the reverse order it would become "Acme, Inc."
    // and never match. Replacements are XML-escaped because they land in attribute values.
    replace_all(text, brand::kMakerLegalName, escape_xml_attribute(info.legal_name, XmlTab::Keep));
    replace_all(text, brand::kSupportUrl, escape_xml_attribute(info.url, XmlTab::Keep));
    replace_all(text, brand::kMakerName, name);
    // The removed words come last, after the maker's name is already replaced, each erased
    // wherever it appears.
    for (std::string_view word : brand::kRemovedWords) replace_all(text, word, "");
}

// No text from the library gives an empty string, which fill_record treats as a subsystem failure.
std::string get_default_product_name() {
    const std::optional<std::string> name = take_text(GetDefaultProductName());
    if (!name) return {};
    debug("default product name is " + *name);
    return *name;
}

SmbiosInventoryResult generate_smbios_inventory() {
    const std::string folder = get_temp_dir_path();
    debug("tempdir path " + folder);
    const std::filesystem::path file = std::filesystem::path(folder) / "smbios_inv.xml";
    // In the extraction folder through its descriptor. Only a regular file
    // of its own there is the document: anything else an installer left
    // under its name (a link, a hard link to a file elsewhere, a FIFO, a
    // device) is said and replaced by the document written anew.
    struct stat st {};
    pathwalk::NotOpened why;
    if (const pathwalk::UniqueFd found(pathwalk::open_file_named(file.string(), st, why));
        found.valid() && st.st_nlink == 1) {
        debug("smbios file exist");
        return {};
    } else if (found.valid()) {
        debug(file.string() + " is a hard link of a file with " + std::to_string(st.st_nlink) +
              " names, not the document: written anew");
    } else if (why.error != ENOENT) {
        debug(file.string() + " is not the document: " + why.text() + ": written anew");
    }
    SmbiosInventoryResult result;
    // getsmbiosinventory returns 1 when the document was written and 0 otherwise. A failure text
    // is attached only when the library reports a cause.
    result.code = static_cast<std::uint32_t>(getsmbiosinventory());
    if (const std::optional<std::string> cause = take_text(getsmbiosinventory_failure())) {
        result.failure =
            "The SMBIOS inventory document " + file.string() + " could not be written: " + *cause;
        debug(result.failure);
    }
    return result;
}

namespace {
// The last generation the controller told this run: -1 none yet, else 0 or 1.
// A query it did not answer tells nothing and leaves it as it was.
std::atomic<int> g_generation_learnt{-1};
}  // namespace

// If the library fails to load, the answer is EarlierThanK17 and nothing is learnt. A -2 answer
// counts as earlier for this call only. A -1 answer reuses the learnt value, or gives NotKnown
// when none was learnt. An answer of 0 or 1 is stored. For example, a learnt 1 followed by a
// refusal during shutdown gives K17OrLater.
ServerGeneration get_is_system_k17_or_higher() {
    debug("get_is_system_k17_or_higher() : Begin");
    if (!InitIPMILibrary()) {
        debug("Unable to load the ZRMIPMI Library. Returning NULL");
        debug("get_is_system_k17_or_higher() : End");
        return ServerGeneration::EarlierThanK17;
    }
    int generation = check_system_generation();
    UnInitIPMILibrary();
    if (generation == -2) {
        // The controller told no generation: the server counts as earlier
        // than K17 for this question only, and nothing is learnt of it.
        debug("The controller did not tell the server's generation");
        generation = 0;
    } else if (generation < 0) {
        // The run is ending: a refused query is no answer.
        generation = g_generation_learnt.load();
        if (generation < 0) {
            debug("The server's generation is not known: the run is ending");
            debug("get_is_system_k17_or_higher(): End");
            return ServerGeneration::NotKnown;
        }
        debug("The run is ending: the server's generation is the one learnt earlier");
    } else {
        g_generation_learnt.store(generation);
    }
    debug(generation == 1 ? "System is K17 or higher" : "System is Pre K17");
    debug("get_is_system_k17_or_higher(): End");
    return generation == 1 ? ServerGeneration::K17OrLater : ServerGeneration::EarlierThanK17;
}

namespace testing {
// Forgets the learnt generation, so a test starts as if the controller had never answered.
void reset_server_generation_for_testing() { g_generation_learnt.store(-1); }
}  // namespace testing

void send_bmc_reset_cmd() {
    debug("send_bmc_reset_cmd : Begin");
    if (InitIPMILibrary()) {
        if (!send_olvex_reset_cmd()) debug("Failed to send BMC reset command");
        UnInitIPMILibrary();
    } else {
        debug("Unable to load the ZRMIPMI Library. Returning NULL");
    }
    debug("send_bmc_reset_cmd : End");
}

// The message stays owned by the rule engine, so it is released with free_activation_rule_message
// rather than free. An empty conversion leaves the text unchanged.
void get_activation_rule_msg(std::string& text) {
    debug("get_activation_rule_msg : Begin");
    const char* message = get_activation_rule_message();
    if (message == nullptr) {
        debug("get_activation_rule_message returned NULL");
    } else {
        const std::string converted = to_utf8_lossy(message);
        if (converted.empty()) {
            debug("Failed to convert C string");
        } else {
            text = converted;
            debug("rule_msg : " + converted);
        }
        free_activation_rule_message();
    }
    debug("get_activation_rule_msg : End");
}

// Reads the record without filling it; before fill_record has run, the answer is SEBrandInfo's
// default.
bool pm_is_locked() { return load(&SEBrandInfo::is_locked); }

SEBrandType pm_branding_type() { return load(&SEBrandInfo::branding_type); }

}  // namespace quon
