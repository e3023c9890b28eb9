// The checks every reference from the controller passes before it becomes a
// request target: accepted paths and same-endpoint https URLs, and the forms
// that could send a request elsewhere or out of the Redfish tree.
#include "redfish/controller_paths.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

SocketInfo Endpoint(const std::string& host, std::int64_t port) {
    SocketInfo socket;
    socket.family = host.find(':') != std::string::npos ? AF_INET6 : 0;
    socket.host = host;
    socket.port = port;
    socket.interfaceName = "usb0";
    return socket;
}

const SocketInfo kV4 = Endpoint("127.0.0.1", 8443);
const SocketInfo kV6 = Endpoint("::1", 8443);
const SocketInfo kV4Default = Endpoint("127.0.0.1", 443);
const SocketInfo kV6Default = Endpoint("::1", 443);

struct Case {
    std::string reference;
    const SocketInfo* endpoint;
    // nullopt: refused.
    std::optional<std::string> path;
};

std::string Printable(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", byte);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

void Check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        EXPECT_EQ(ControllerPath(c.reference, *c.endpoint), c.path)
            << "reference \"" << Printable(c.reference) << "\" at " << c.endpoint->host << " port "
            << c.endpoint->port;
    }
}

TEST(ControllerPath, PathsUnderTheRedfishTreeComeBackUnchanged) {
    const std::string job = "/redfish/v1/Managers/Olvex.Embedded.1/Jobs/JID_123456789";
    Check({
        {job, &kV4, job},
        {job, &kV6, job},
        {"/redfish/v1/", &kV4, "/redfish/v1/"},
        {"/redfish/v1/TaskService/Tasks/7", &kV4, "/redfish/v1/TaskService/Tasks/7"},
        // Names that merely contain dots, and harmless segments.
        {"/redfish/v1/a..b/...", &kV4, "/redfish/v1/a..b/..."},
        {"/redfish/v1/x/./y", &kV4, "/redfish/v1/x/./y"},
        {"/redfish/v1/x//y/", &kV4, "/redfish/v1/x//y/"},
        // An escape of an ordinary character, and one dot encoded alone.
        {"/redfish/v1/Jobs/JID%5F1", &kV4, "/redfish/v1/Jobs/JID%5F1"},
        {"/redfish/v1/Jobs/%2e", &kV4, "/redfish/v1/Jobs/%2e"},
    });
}

TEST(ControllerPath, UrlsOfTheEndpointItselfGiveTheirPath) {
    const std::string path = "/redfish/v1/TaskService/Tasks/JID_1";
    Check({
        {"https://127.0.0.1:8443" + path, &kV4, path},
        {"HTTPS://127.0.0.1:8443" + path, &kV4, path},
        {"https://[::1]:8443" + path, &kV6, path},
        // The same IPv6 address written differently.
        {"https://[0:0:0:0:0:0:0:1]:8443" + path, &kV6, path},
        {"https://[::1]:08443" + path, &kV6, path},
        // Without a port the URL means 443.
        {"https://127.0.0.1" + path, &kV4Default, path},
        {"https://127.0.0.1:443" + path, &kV4Default, path},
        {"https://[::1]" + path, &kV6Default, path},
    });
}

TEST(ControllerPath, OtherPlacesAreRefused) {
    const std::string path = "/redfish/v1/TaskService/Tasks/1";
    Check({
        // Another host, or the same host by another name or spelling.
        {"https://127.0.0.2:8443" + path, &kV4, std::nullopt},
        {"https://localhost:8443" + path, &kV4, std::nullopt},
        {"https://2130706433:8443" + path, &kV4, std::nullopt},
        {"https://0x7f.0.0.1:8443" + path, &kV4, std::nullopt},
        {"https://127.1:8443" + path, &kV4, std::nullopt},
        {"https://[::2]:8443" + path, &kV6, std::nullopt},
        {"https://[::1]:8443" + path, &kV4, std::nullopt},
        {"https://127.0.0.1:8443" + path, &kV6, std::nullopt},
        // Another port, or the default port of an endpoint that is not on it.
        {"https://127.0.0.1:8444" + path, &kV4, std::nullopt},
        {"https://127.0.0.1" + path, &kV4, std::nullopt},
        {"https://[::1]" + path, &kV6, std::nullopt},
        {"https://127.0.0.1:443" + path, &kV4, std::nullopt},
        // Other schemes, or none.
        {"http://127.0.0.1:8443" + path, &kV4, std::nullopt},
        {"ftp://127.0.0.1:8443" + path, &kV4, std::nullopt},
        {"//127.0.0.1:8443" + path, &kV4, std::nullopt},
        {"https:" + path, &kV4, std::nullopt},
        // User information, which could also hide the real host.
        {"https://user@127.0.0.1:8443" + path, &kV4, std::nullopt},
        {"https://user:secret@127.0.0.1:8443" + path, &kV4, std::nullopt},
        {"https://127.0.0.1:8443@198.51.100.7" + path, &kV4, std::nullopt},
        {"https://127.0.0.1:8443\\@198.51.100.7" + path, &kV4, std::nullopt},
        // Broken authorities.
        {"https://" + path, &kV4, std::nullopt},
        {"https://:8443" + path, &kV4, std::nullopt},
        {"https://127.0.0.1:" + path, &kV4Default, std::nullopt},
        {"https://127.0.0.1:84x3" + path, &kV4, std::nullopt},
        {"https://127.0.0.1:+8443" + path, &kV4, std::nullopt},
        {"https://127.0.0.1: 8443" + path, &kV4, std::nullopt},
        {"https://127.0.0.1:99999999999999999999999" + path, &kV4, std::nullopt},
        {"https://127.0.0.1:8443?x" + path, &kV4, std::nullopt},
        {"https://127.0.0.1:8443#x" + path, &kV4, std::nullopt},
        {"https://::1:8443" + path, &kV6, std::nullopt},
        {"https://[::1" + path, &kV6, std::nullopt},
        {"https://[::1]x:8443" + path, &kV6, std::nullopt},
        {"https://[::1%25lo]:8443" + path, &kV6, std::nullopt},
        {"https://[127.0.0.1]:8443" + path, &kV4, std::nullopt},
        {"https://127.0.0.1:8443", &kV4, std::nullopt},
        {"https://", &kV4, std::nullopt},
        // A good authority with a path outside the tree or a refused path.
        {"https://127.0.0.1:8443/", &kV4, std::nullopt},
        {"https://127.0.0.1:8443/redfish/v1/../../etc/passwd", &kV4, std::nullopt},
        {"https://127.0.0.1:8443/redfish/v1/x?y=1", &kV4, std::nullopt},
        {"https://127.0.0.1:8443/redfish/v1/%2e%2e/x", &kV4, std::nullopt},
    });
}

TEST(ControllerPath, PathsThatLeaveTheTreeOrCarryTricksAreRefused) {
    Check({
        {"", &kV4, std::nullopt},
        {"redfish/v1/Jobs/1", &kV4, std::nullopt},
        {" /redfish/v1/Jobs/1", &kV4, std::nullopt},
        {"/", &kV4, std::nullopt},
        {"/redfish/v1", &kV4, std::nullopt},
        {"/redfish/v2/Jobs/1", &kV4, std::nullopt},
        {"/Redfish/v1/Jobs/1", &kV4, std::nullopt},
        {"/x/redfish/v1/Jobs/1", &kV4, std::nullopt},
        {"//198.51.100.7/redfish/v1/Jobs/1", &kV4, std::nullopt},
        // ".." segments anywhere.
        {"/redfish/v1/..", &kV4, std::nullopt},
        {"/redfish/v1/../v2/x", &kV4, std::nullopt},
        {"/redfish/v1/Jobs/../../../etc/passwd", &kV4, std::nullopt},
        {"/redfish/v1/Jobs/1/..", &kV4, std::nullopt},
        // The same, percent-encoded, as a server that decodes before routing sees it.
        {"/redfish/v1/%2e%2e/x", &kV4, std::nullopt},
        {"/redfish/v1/%2E%2E/x", &kV4, std::nullopt},
        {"/redfish/v1/.%2e/x", &kV4, std::nullopt},
        {"/redfish/v1/%2e./x", &kV4, std::nullopt},
        // Encoded separators and double encoding.
        {"/redfish/v1/Jobs%2f..%2f..%2fx", &kV4, std::nullopt},
        {"/redfish/v1/Jobs%2F1", &kV4, std::nullopt},
        {"/redfish/v1/%252e%252e/x", &kV4, std::nullopt},
        {"/redfish/v1/Jobs/%", &kV4, std::nullopt},
        {"/redfish/v1/Jobs/%2", &kV4, std::nullopt},
        {"/redfish/v1/Jobs/%zz", &kV4, std::nullopt},
        // The characters themselves, and their escapes.
        {"/redfish/v1/Jobs/1@198.51.100.7", &kV4, std::nullopt},
        {"/redfish/v1/Jobs/1%40x", &kV4, std::nullopt},
        {"/redfish/v1/Jobs/1?$expand=*", &kV4, std::nullopt},
        {"/redfish/v1/Jobs/1%3fx", &kV4, std::nullopt},
        {"/redfish/v1/Jobs/1#top", &kV4, std::nullopt},
        {"/redfish/v1/Jobs/1%23top", &kV4, std::nullopt},
        {"/redfish/v1/Jobs\\..\\x", &kV4, std::nullopt},
        {"/redfish/v1/Jobs/1%5c", &kV4, std::nullopt},
        {"/redfish/v1/Jobs/J 1", &kV4, std::nullopt},
        {"/redfish/v1/Jobs/J%201", &kV4, std::nullopt},
        {"/redfish/v1/Jobs/1 ", &kV4, std::nullopt},
        {"/redfish/v1/Jobs/\t1", &kV4, std::nullopt},
        {"/redfish/v1/Jobs/1\r\nX-Injected: 1", &kV4, std::nullopt},
        {"/redfish/v1/Jobs/1%0d%0aX-Injected:%201", &kV4, std::nullopt},
        {std::string("/redfish/v1/Jobs/1\0x", 20), &kV4, std::nullopt},
        {"/redfish/v1/Jobs/1%00", &kV4, std::nullopt},
        {"/redfish/v1/Jobs/1\x7f", &kV4, std::nullopt},
        {"/redfish/v1/Jobs/1\x1b[2J", &kV4, std::nullopt},
    });
}

TEST(IsJobIdentifier, LettersDigitsDotsUnderscoresAndDashesOnly) {
    struct IdCase {
        std::string id;
        bool accepted;
    };
    const std::vector<IdCase> cases = {
        {"JID_123456789012", true},
        {"RID_0", true},
        {"Job.Embedded-1", true},
        {"a", true},
        {"7", true},
        {".x", true},
        {"", false},
        {".", false},
        {"..", false},
        {"...", false},
        {"JID/1", false},
        {"../JID_1", false},
        {"JID 1", false},
        {"JID%2e", false},
        {"JID@x", false},
        {"JID?x", false},
        {"JID#x", false},
        {"JID\\1", false},
        {"JID:1", false},
        {"JID\n", false},
        {std::string("JID\0", 4), false},
        {"J\xc3\x8f"
         "D",
         false},
    };
    for (const IdCase& c : cases)
        EXPECT_EQ(IsJobIdentifier(c.id), c.accepted) << "\"" << Printable(c.id) << "\"";
}

}  // namespace
