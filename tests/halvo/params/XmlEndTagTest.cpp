// TinyXML says "Error reading end tag." where an end tag does not close the
// element open before it; the reader names both tags and their lines. Each
// text here is one TinyXML refuses that way.

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <string>
#include <vector>

#include "model/XmlEndTag.h"

TEST(XmlEndTag, NamesTheEndTagAndTheElementItFailsToClose) {
  struct Case {
    const char* name;
    std::string text;
    std::string pair;
  };
  const std::vector<Case> cases = {
      {"a misspelt end tag on its own line", "<a>\n  <output x=\"1\">\n  </outputs>\n</a>\n",
       "</outputs> on line 3 does not close <output>, opened on line 2"},
      {"a child left open", "<a>\n  <b>\n    <c>text\n  </b>\n</a>\n",
       "</b> on line 4 does not close <c>, opened on line 3"},
      {"case differs", "<a>\n<b>\n</B>\n</a>\n", "</B> on line 3 does not close <b>, opened on line 2"},
      // What is not an element says nothing: comments, CDATA, a '>' in a
      // quoted value, self-closing tags, declarations.
      {"markup that is no element",
       "<?xml version=\"1.0\"?>\n<a>\n  <!-- </x> -->\n  <b v=\"a > b\" w='</y>'/><![CDATA[</z>]]>\n  <c>\n</d>\n",
       "</d> on line 6 does not close <c>, opened on line 5"},
      {"Windows line ends", "<a>\r\n<b>\r\n<c/></d>\r\n</a>\r\n",
       "</d> on line 3 does not close <b>, opened on line 2"},
      {"old Mac line ends", "<a>\r<b>\r<c/></d>\r</a>\r", "</d> on line 3 does not close <b>, opened on line 2"},
      {"an end tag without a name", "<a>\n<b>\n</>\n</a>", "</> on line 3 does not close <b>, opened on line 2"},
      // Not a mismatch: TinyXML stopped at a malformed tag whose name fits.
      {"a stray attribute in an end tag", "<a>\n<b>\n</b >\n</a x>\n", ""},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    TiXmlDocument doc;
    doc.Parse(row.text.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
    ASSERT_EQ(doc.ErrorId(), TiXmlBase::TIXML_ERROR_READING_END_TAG) << doc.ErrorDesc();
    EXPECT_EQ(xml_end_tag::mismatch(row.text, doc.ErrorRow()), row.pair);
  }
}

// Only the text up to TinyXML's line is looked at: a mismatch after it is
// not the one TinyXML stopped at.
TEST(XmlEndTag, LooksNoFurtherThanTheLineTinyXmlStoppedAt) {
  const std::string text = "<a>\n<b>\n</b>\n<c>\n</d>\n";
  EXPECT_EQ(xml_end_tag::mismatch(text, 3), "");
  EXPECT_EQ(xml_end_tag::mismatch(text, 5), "</d> on line 5 does not close <c>, opened on line 4");
}
