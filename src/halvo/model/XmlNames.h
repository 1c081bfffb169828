#pragma once
// The names of elements and attributes the parameter-file readers read, per
// parent, so that a misspelt name is not passed over without a word: the
// readers look names up exactly and skip what they do not know.
#include <string>
#include <vector>

class TiXmlElement;

namespace XmlNames {

// The closest of `known` to `name`: a match without regard to case first,
// then the nearest by edit distance when near enough to be a typing slip;
// "" when none is.
std::string nearest(const std::string& name, const std::vector<std::string>& known);

// `known` ordered by nearness to `name`: a match without regard to case
// first, then by edit distance; ties keep their order in `known`.
std::vector<std::string> nearestFirst(const std::string& name, const std::vector<std::string>& known);

// One WARNING per unknown element or attribute name (per parent; further
// places counted) below `root`, a <stitchParam>, naming it, its line and the
// nearest known name.
void warnUnknown(const TiXmlElement* root);

}  // namespace XmlNames
