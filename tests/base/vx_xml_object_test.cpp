/*
 * Tests VXXMLObject, which holds XML as wide text and answers most queries by plain text search
 * for tags and attribute names. It also covers VXXMLAttribute and the static helpers for escaping,
 * building and filtering. Documents come from SetXML through the Xml helper, or from LoadFile,
 * which reads through the same file reader as VXModuleFile and so decodes UTF-16. FilterXml is the
 * call that parses the text, and the last test checks that no external entity gets pulled in.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/VXException.h"
#include "base/VXXMLAttribute.h"
#include "base/VXXMLObject.h"
#include "base_test_support.h"

namespace {

using base_test::Fixture;
using base_test::ReadFile;
using base_test::RunTool;

// Converts to UTF-8 for comparison with iconv output and fixture bytes.
std::string Utf8Of(const VXUString& text) { return VXString(text.c_str()); }

// Returns an object loaded from the given text with SetXML.
VXXMLObject Xml(const std::wstring& text) {
    VXXMLObject xml;
    xml.SetXML(text);
    return xml;
}

std::vector<std::wstring> Texts(const std::vector<VXUString>& list) {
    return std::vector<std::wstring>(list.begin(), list.end());
}

// The rule engine's use: the whole UTF-16 package descriptor, then the exact
// span of the first ActivationRules element.
TEST(BaseVXXMLObject, ActivationRulesSpanFromARealUtf16PackageXml) {
    VXXMLObject package;
    package.LoadFile(VXString(Fixture("package.xml")));
    const std::string whole =
        RunTool({"iconv", "-f", "UTF-16", "-t", "UTF-8"}, ReadFile(Fixture("package.xml")));
    // The loaded text must match iconv's decoding of the whole file.
    EXPECT_EQ(Utf8Of(package.GetXML()), whole);

    const VXUString rules = package.GetElementXml(L"ActivationRules");
    // The first element's span must match the fixture byte for byte.
    EXPECT_EQ(Utf8Of(rules), ReadFile(Fixture("package-activationrules.txt")));

    // GetElements returns every span with that name in document order, and its first entry equals
    // what GetElementXml returned.
    const std::vector<VXUString> all = package.GetElements(L"ActivationRules");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], rules);
    EXPECT_EQ(all[1], L"<ActivationRules><Rule id=\"2\"/></ActivationRules>");
    EXPECT_EQ(package.GetRootElementName(), L"SoftwareComponent");
}

TEST(BaseVXXMLObject, LoadFileThrowsTheFileReadersException) {
    VXXMLObject xml;
    try {
        xml.LoadFile(VXString("/nonexistent/validation.xml"));
        FAIL() << "no exception";
    } catch (const VXException& e) {
        // A missing file raises the same code 6047 as VXModuleFile does.
        EXPECT_EQ(e.GetErrorCode(), 6047);
    }
}

TEST(BaseVXXMLObject, ElementScanning) {
    struct Case {
        const char* name;
        std::wstring xml;
        std::wstring element;
        std::wstring outer;
        std::wstring inner;
    };
    // The outer span runs from the opening tag to the first matching end tag, and the inner span
    // lies between the tags. A name followed by more name characters is skipped, and matching is
    // case-sensitive. A missing end tag gives empty results, and the first end tag closes the span
    // even inside a nested element of the same name.
    const std::vector<Case> cases = {
        {"span", L"<a><ActivationRules x=\"1\">body</ActivationRules></a>", L"ActivationRules",
         L"<ActivationRules x=\"1\">body</ActivationRules>", L"body"},
        {"self-closing", L"<a><ActivationRules/></a>", L"ActivationRules", L"<ActivationRules/>",
         L""},
        {"prefix name skipped",
         L"<ActivationRulesX>no</ActivationRulesX><ActivationRules>yes</ActivationRules>",
         L"ActivationRules", L"<ActivationRules>yes</ActivationRules>", L"yes"},
        {"only a prefix name", L"<ActivationRulesX/>", L"ActivationRules", L"", L""},
        {"other case", L"<activationrules>x</activationrules>", L"ActivationRules", L"", L""},
        {"no end tag", L"<Device>open", L"Device", L"", L""},
        {"nested same name is cut", L"<Device><Device>in</Device>out</Device>", L"Device",
         L"<Device><Device>in</Device>", L"<Device>in"},
    };
    for (const Case& c : cases) {
        const VXXMLObject xml = Xml(c.xml);
        EXPECT_EQ(static_cast<const std::wstring&>(xml.GetElementXml(c.element)), c.outer)
            << c.name;
        EXPECT_EQ(static_cast<const std::wstring&>(xml.GetElementValue(c.element)), c.inner)
            << c.name;
    }
}

TEST(BaseVXXMLObject, ElementsInDocumentOrder) {
    const VXXMLObject devices =
        Xml(L"<List><Device id=\"1\"/> <Device id=\"2\">two</Device><Device id=\"3\"/></List>");
    // Blank text between elements is not part of any span.
    EXPECT_EQ(Texts(devices.GetElements(L"Device")),
              (std::vector<std::wstring>{L"<Device id=\"1\"/>", L"<Device id=\"2\">two</Device>",
                                         L"<Device id=\"3\"/>"}));
    EXPECT_TRUE(devices.GetElements(L"Missing").empty());
    // The declaration and processing instruction before the root are skipped.
    EXPECT_EQ(Xml(L"<?xml version=\"1.0\"?>\n<?style x?><Root a=\"b\"/>").GetRootElementName(),
              L"Root");
}

TEST(BaseVXXMLObject, Attributes) {
    const VXXMLObject xml =
        Xml(L"<Inv><Device id=\"a1\" kind=\"NIC\" version=\"10\"/><Device kind=\"nic\" id=\"b2\" "
            L"version=\"2.5\"></Device><Device kind=\"GPU\" id=\"c3\"/><Other id=\"z\"/></Inv>");
    // GetAttributeValues reads the attribute from every element of that name, in order, and
    // ignores other elements.
    EXPECT_EQ(Texts(xml.GetAttributeValues(L"Device", L"id")),
              (std::vector<std::wstring>{L"a1", L"b2", L"c3"}));
    EXPECT_EQ(xml.GetAttributeValue(L"Device", L"kind"), L"NIC");
    // The std::string overloads take and return narrow text.
    EXPECT_EQ(xml.GetAttributeValue(std::string("Other"), std::string("id")), "z");
    EXPECT_EQ(xml.GetAttributeInt(L"Device", L"version"), 10);
    // A missing attribute reads as 0.
    EXPECT_EQ(xml.GetAttributeInt(std::string("Device"), std::string("missing")), 0);
    // The value is parsed as a float and widened, so it equals double(2.1f), not 2.1.
    EXPECT_DOUBLE_EQ(Xml(L"<v x=\"2.1\"/>").GetAttributeFloat(L"v", L"x"), double(2.1f));
    // The match value is compared without case, so "NIC" selects both "NIC" and "nic".
    EXPECT_EQ(Texts(xml.FindAttributeValues(L"Device", L"id", L"kind", L"NIC")),
              (std::vector<std::wstring>{L"a1", L"b2"}));
    EXPECT_EQ(xml.FindAttributeValue(L"Device", L"id", L"kind", L"gpu"), L"c3");
    EXPECT_EQ(xml.FindAttributeValue(std::string("Device"), std::string("id"), std::string("kind"),
                                     std::string("none")),
              "");
    // Plain text search: the first occurrence of the name counts.
    EXPECT_EQ(Xml(L"<d xid=\"1\" id=\"2\"/>").GetAttributeValue(L"d", L"id"), L"1");
}

TEST(BaseVXXMLObject, CDataChildrenAndAppend) {
    const VXXMLObject xml =
        Xml(L"<Pkg><Name><![CDATA[  Quon NIC  ]]></Name><Items><Item a=\"1\"/>"
            L"<Item><!-- c --><Sub/></Item> <Other>x</Other></Items></Pkg>");
    // Blanks around CDATA content are trimmed; an element without CDATA gives its text as it is.
    EXPECT_EQ(xml.GetElementCData(L"Name"), L"Quon NIC");
    EXPECT_EQ(Xml(L"<N>plain</N>").GetElementCData(L"N"), L"plain");

    const std::wstring items = xml.GetElementXml(L"Items");
    // GetChildElements works on a fragment, and comments and nested elements stay inside each
    // match.
    EXPECT_EQ(Texts(VXXMLObject::GetChildElements(items, L"Item")),
              (std::vector<std::wstring>{L"<Item a=\"1\"/>", L"<Item><!-- c --><Sub/></Item>"}));
    // The blank between the previous child and Other is kept at the front of the match.
    EXPECT_EQ(Texts(VXXMLObject::GetChildElements(items, L"Other")),
              (std::vector<std::wstring>{L" <Other>x</Other>"}));

    // The child goes before each end tag, and a self-closing element is rewritten with an opening
    // and an end tag. Only the changed elements are returned, joined together.
    EXPECT_EQ(Xml(L"<r><e/><e>x</e></r>").AppendToElements(L"e", L"<c/>"),
              L"<e><c/></e><e>x<c/></e>");
}

TEST(BaseVXXMLObject, EscapeAndUnescape) {
    // Existing entities such as "&lt;" are kept, while a bare "&", quotes, apostrophes and angle
    // brackets are encoded.
    EXPECT_EQ(VXXMLObject::EscapeXml(L"&lt; & \"q\" 'a' <b>"),
              L"&lt; &amp; &quot;q&quot; &apos;a&apos; &lt;b&gt;");
    EXPECT_EQ(VXXMLObject::EscapeXml(L"&amp;&quot;&apos;&gt;"), L"&amp;&quot;&apos;&gt;");
    // "&amp;lt;" decodes all the way to "<", not to "&lt;".
    EXPECT_EQ(VXXMLObject::UnescapeXml(L"&amp;lt; &quot;&apos;&gt;"), L"< \"'>");
}

TEST(BaseVXXMLAttribute, ValuesAndText) {
    // Numbers format as VXUString does: unsigned in hexadecimal, signed as decimal padded to four
    // digits.
    EXPECT_EQ(VXXMLAttribute("id", std::uint32_t{26}).GetValue(), L"001A");
    EXPECT_EQ(VXXMLAttribute("id", std::int32_t{26}).GetValue(), L"0026");
    const VXXMLAttribute amp("name", "Black &amp; Decker");
    // The stored value is unescaped, and ToXml escapes it again, with a blank on each side of the
    // name-value pair.
    EXPECT_EQ(amp.GetValue(), L"Black & Decker");
    EXPECT_EQ(amp.ToXml(), L" name=\"Black &amp; Decker\" ");
    // An attribute with an empty value, no value, or no name writes nothing.
    EXPECT_EQ(VXXMLAttribute("empty", "").ToXml(), L"");
    EXPECT_EQ(VXXMLAttribute("onlyname").ToXml(), L"");
    EXPECT_EQ(VXXMLAttribute().ToXml(), L"");
    VXXMLAttribute set("k");
    // SetValue unescapes its input the same way the constructor does.
    set.SetValue(L"a&lt;b");
    EXPECT_EQ(set.GetValue(), L"a<b");
    VXXMLAttribute copy;
    copy = set;
    EXPECT_EQ(copy.ToXml(), L" k=\"a&lt;b\" ");
}

TEST(BaseVXXMLObject, BuildElement) {
    // Each attribute's ToXml text follows the name, which leaves a blank before ">".
    EXPECT_EQ(VXXMLObject::BuildElement(L"a", {VXXMLAttribute("b", "c")}, L"d"),
              L"<a b=\"c\" >d</a>");
    // The empty attribute writes nothing, and an empty body still gets an end tag.
    EXPECT_EQ(VXXMLObject::BuildElement(
                  L"a", {VXXMLAttribute("skip", ""), VXXMLAttribute("x", "1")}, L""),
              L"<a x=\"1\" ></a>");
}

TEST(BaseVXXMLObject, FilterXmlKeepsListedNodesAndSystemNodes) {
    const VXXMLObject xml =
        Xml(L"<?xml version=\"1.0\" encoding=\"UTF-16\"?>"
            L"<SoftwareComponent><Devices><Device id=\"A1\"/><Device id=\"b2\"/><Device id=\"c3\"/>"
            L"</Devices><OperatingSystem name=\"linux\"/><SupportedSystems><System id=\"0A1F\"/>"
            L"</SupportedSystems></SoftwareComponent>");
    // The id list is split at commas and semicolons and matched without case; an id with no node,
    // such as "zz", is ignored.
    const std::wstring filtered = xml.FilterXml(L"a1,B2;zz", L"//Device", L"id");
    EXPECT_NE(filtered.find(L"<SoftwareComponent>"), std::wstring::npos);
    EXPECT_NE(filtered.find(L"<Device id=\"A1\"/>"), std::wstring::npos);
    EXPECT_NE(filtered.find(L"<Device id=\"b2\"/>"), std::wstring::npos);
    // Nodes matched by the path whose id is not listed are removed.
    EXPECT_EQ(filtered.find(L"c3"), std::wstring::npos);
    // Nodes the path does not match stay, whatever their attributes.
    EXPECT_NE(filtered.find(L"<OperatingSystem name=\"linux\"/>"), std::wstring::npos);
    EXPECT_NE(filtered.find(L"<System id=\"0A1F\"/>"), std::wstring::npos);
    // Text that does not parse gives an empty result.
    EXPECT_EQ(Xml(L"not xml").FilterXml(L"a", L"//x", L"id"), L"");
}

// External entities and DTDs are never loaded.
TEST(BaseVXXMLObject, FilterXmlLoadsNoExternalEntities) {
    base_test::TempDir dir;
    base_test::WriteFile(dir / "secret.txt", "TOPSECRET");
    const std::wstring doc = L"<?xml version=\"1.0\"?><!DOCTYPE R [<!ENTITY x SYSTEM \"file://" +
                             std::wstring(VXUString(dir / "secret.txt")) +
                             L"\">]><R><D id=\"k\">&x;</D></R>";
    const std::wstring filtered = Xml(doc).FilterXml(L"k", L"//D", L"id");
    // The entity names the file in the temporary directory, so its content could only appear if
    // that file had been read.
    EXPECT_EQ(filtered.find(L"TOPSECRET"), std::wstring::npos);
}

}  // namespace
