// libFuzzer target over the document readers: package.xml (as raw UTF-16
// bytes and as decoded text), PIEConfig.xml, the inventory, execution and
// SMBIOS documents. Every input goes through every reader.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "documents/execution.h"
#include "documents/inventory.h"
#include "documents/package_descriptor.h"
#include "documents/pieconfig.h"
#include "documents/smbios_inventory.h"
#include "documents/xml_pull_reader.h"
#include "libside/library_side.h"
#include "support/fake_library_side.h"

namespace {

// The library side without a controller: the branding refresh leaves the text
// as it is.
quon::testing::FakeLibrarySide& library() {
    static quon::testing::FakeLibrarySide fake;
    return fake;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quon::set_library_side(&library());
    // The execution reader prints syntax errors on standard output.
    int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd >= 0) ::dup2(null_fd, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Its call record would only grow over millions of inputs.
    library().calls.clear();
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string text(bytes);

    std::string broken_at;
    if (auto decoded = quon::decode_package_xml_bytes(bytes)) {
        (void)quon::update_brand_details(*decoded, &broken_at);
    }
    (void)quon::update_brand_details(text);

    (void)quon::parse_pieconfig_text(text, &broken_at);

    {
        quon::xml::PullReader reader(text);
        (void)quon::parse_inventory_events(reader, &broken_at);
        // A document either broke before its root ended or is whole.
        if (!broken_at.empty() && reader.root_complete()) __builtin_trap();
    }
    {
        quon::xml::PullReader reader(text);
        (void)quon::parse_update_xml(reader, &broken_at);
        if (!broken_at.empty() && reader.root_complete()) __builtin_trap();
    }
    (void)quon::parse_smbios_inventory_bytes(bytes);
    return 0;
}
