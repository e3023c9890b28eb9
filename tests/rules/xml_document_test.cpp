// The XML document holder over libxml2.
#include "rules/xml_document.h"

#include <gtest/gtest.h>

#include <string>

#include "rules_test_support.h"

namespace quon::rules {
namespace {

// The inputs are an empty text, a comment with no element, mismatched tags, bare text and two root
// elements. Each fails to parse. Every accessor then answers empty or null, even when handed the
// null root.
TEST(XmlDocument, TextsThatDoNotParseAnswerEmpty) {
    // Each literal is copied into a std::string so that XmlDocument gets the same argument type as
    // in the other tests.
    for (const std::string text :
         {"", "<!-- only a comment -->", "<a><b></a>", "plain", "<a/><b/>"}) {
        XmlDocument doc(text);
        EXPECT_FALSE(doc.IsParsed()) << text;
        EXPECT_EQ(doc.Root(), nullptr);
        EXPECT_EQ(doc.NodeName(doc.Root()), "");
        EXPECT_EQ(doc.FirstChild(doc.Root()), nullptr);
        EXPECT_EQ(doc.Attribute(doc.Root(), "x"), "");
        EXPECT_EQ(doc.Serialise(doc.Root()), "");
        EXPECT_EQ(doc.NodeText(doc.Root()), "");
    }
}

// Whitespace before the first element is itself a child. FirstChild therefore returns the first
// node of any kind, not the first element.
TEST(XmlDocument, WalksEveryKindOfChild) {
    XmlDocument doc("<r> <c/><!--n--><![CDATA[x]]><?pi d?></r>");
    xmlNodePtr child = doc.FirstChild(doc.Root());
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(doc.NodeName(child), "text");
    // Siblings are walked through libxml2's own next pointer. NodeName gives libxml2's node names:
    // "text", "comment", empty for CDATA, and the target for a processing instruction.
    child = child->next;
    EXPECT_EQ(doc.NodeName(child), "c");
    child = child->next;
    EXPECT_EQ(doc.NodeName(child), "comment");
    child = child->next;
    EXPECT_EQ(doc.NodeName(child), "") << "a CDATA section has no name";
    child = child->next;
    EXPECT_EQ(doc.NodeName(child), "pi");
    EXPECT_EQ(child->next, nullptr);
}

// Attribute values come back with entities decoded: &amp; becomes & and &#x41; becomes A. Absent
// and empty attributes, as well as a null node, all give "".
TEST(XmlDocument, AttributesPresentEmptyAndAbsent) {
    XmlDocument doc("<r a=\"1\" e=\"\" amp=\"x&amp;y\" ref=\"&#x41;\"/>");
    xmlNodePtr root = doc.Root();
    EXPECT_EQ(doc.Attribute(root, "a"), "1");
    EXPECT_EQ(doc.Attribute(root, "e"), "");
    EXPECT_EQ(doc.Attribute(root, "missing"), "");
    EXPECT_EQ(doc.Attribute(root, "A"), "") << "names are compared exactly";
    EXPECT_EQ(doc.Attribute(root, "amp"), "x&y");
    EXPECT_EQ(doc.Attribute(root, "ref"), "A");
    EXPECT_EQ(doc.Attribute(nullptr, "a"), "");
}

// Serialise writes the inner Rule element alone. Parsing that text again must give the same name,
// attributes and first element child, and the escaped & must survive the round trip.
TEST(XmlDocument, SerialisedElementParsesBackToTheSameElement) {
    XmlDocument doc("<top><Rule index=\"2\" name=\"n&amp;m\"><AND><X/></AND></Rule></top>");
    xmlNodePtr rule = doc.Root()->children;
    const std::string text = doc.Serialise(rule);
    XmlDocument again(text);
    ASSERT_TRUE(again.IsParsed()) << text;
    EXPECT_EQ(again.NodeName(again.Root()), "Rule");
    EXPECT_EQ(again.Attribute(again.Root(), "index"), "2");
    EXPECT_EQ(again.Attribute(again.Root(), "name"), "n&m");
    xmlNodePtr child = again.FirstChild(again.Root());
    while (child != nullptr && again.NodeName(child) == "text") child = child->next;  // indentation
    EXPECT_EQ(again.NodeName(child), "AND");
    // No text node exists anywhere under top, so its text is empty.
    EXPECT_EQ(doc.NodeText(doc.Root()), "");
}

// The string holds 15 bytes: the 10 of <a x="1"/>, a NUL, and <b/>. Parsing stops at the NUL.
// Otherwise the second root would make the document fail, as in the first test.
TEST(XmlDocument, ParsesOnlyUpToTheFirstNul) {
    const std::string text("<a x=\"1\"/>\0<b/>", 15);
    XmlDocument doc(text);
    ASSERT_TRUE(doc.IsParsed());
    EXPECT_EQ(doc.NodeName(doc.Root()), "a");
}

// A general entity and a parameter entity both point at a local file. Parsing succeeds, but the
// file's text must appear neither in the element's text nor in the serialised output.
TEST(XmlDocument, NeverLoadsExternalContent) {
    testing::ScratchDir dir;
    const auto secret = dir.path() / "secret.txt";
    testing::WriteFile(secret, "TOPSECRET");
    const std::string dtd = "<!DOCTYPE r [<!ENTITY e SYSTEM \"file://" + secret.string() +
                            "\"><!ENTITY % p SYSTEM \"file://" + secret.string() + "\">]>";
    XmlDocument doc(dtd + "<r a=\"1\"><c>&e;</c></r>");
    ASSERT_TRUE(doc.IsParsed());
    xmlNodePtr c = doc.FirstChild(doc.Root());
    EXPECT_EQ(doc.NodeName(c), "c");
    EXPECT_EQ(doc.NodeText(c).find("TOPSECRET"), std::string::npos);
    EXPECT_EQ(doc.Serialise(doc.Root()).find("TOPSECRET"), std::string::npos);
    // The entity reference is not walked into.
    xmlNodePtr ref = doc.FirstChild(c);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(doc.FirstChild(ref), nullptr);

    // An external DTD on an unreachable host is neither fetched nor needed.
    XmlDocument remote("<!DOCTYPE r SYSTEM \"http://quon.example/never.dtd\"><r a=\"ok\"/>");
    ASSERT_TRUE(remote.IsParsed());
    EXPECT_EQ(remote.Attribute(remote.Root(), "a"), "ok");
}

}  // namespace
}  // namespace quon::rules
