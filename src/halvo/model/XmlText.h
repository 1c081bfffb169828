#pragma once
// What a parameter file must be before TinyXML reads it: UTF-8 text that
// starts with markup and declares no entities. TinyXML reads a UTF-16 file as
// an empty document, binary data as whatever tags it happens to hold and a
// DOCTYPE's declarations as stray text, so its own error would not say what
// the file is.
#include <string>

namespace XmlText {

// Empty when `text` may be handed to TinyXML; otherwise what is wrong with
// it, in words for the ERROR line.
std::string problem(const std::string& text);

}  // namespace XmlText
