#pragma once
// TinyXML says only "Error reading end tag." and where it stopped when an
// end tag does not close the element open before it (</outputs> after
// <output>): which two tags they are is found in the text.
#include <string>

namespace xml_end_tag {

// The first end tag of `text` that does not close the element open before
// it, with both lines: "</outputs> on line 3 does not close <output>, opened
// on line 2". Only the text up to the end of `errorLine` (where TinyXML
// stopped) is looked at; "" when it holds no such tag.
std::string mismatch(const std::string& text, int errorLine);

}  // namespace xml_end_tag
