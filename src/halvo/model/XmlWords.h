#pragma once
// Values of the parameter file the readers do not understand. Each keeps the
// reader's fall-back, with one WARNING naming the value, where it stands and
// what the attribute takes, the nearest word first; the note it returns goes
// into an ERROR the fall-back leads to, which would otherwise be about a value
// the file never gave.
#include <string>
#include <vector>

class TiXmlElement;

namespace XmlWords {

// " (line 5)": the line of the attribute `name` where TinyXML kept it, else
// its element's; "" when neither is known.
std::string lineOf(const TiXmlElement* element, const char* name);

// The WARNING for `text`, which is none of `words`, in the attribute `name` of
// `element`; `used` is taken instead. `matching` says how words are matched
// when not exactly (booleans: any case, by their beginning). Returns the note
// for an ERROR: <blend> mode "stereo-top-left" (line 5) was replaced by "pano".
std::string warnUnknown(const TiXmlElement* element, const char* name, const std::string& text,
                        const std::string& used, const std::vector<std::string>& words,
                        const char* matching = nullptr);

// The same for a value that is not a word from a list: `takes` says what the
// attribute takes ("an integer", "a number").
std::string warnUnreadable(const TiXmlElement* element, const char* name, const std::string& text,
                           const std::string& used, const std::string& takes);

}  // namespace XmlWords
