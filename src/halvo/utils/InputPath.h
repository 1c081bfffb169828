#pragma once
// Paths in a parameter file are taken from the current folder, not from the
// file's own: a job started elsewhere misses every relative input. The ERROR
// about a missing input then says which folder the path was taken from.
#include <string>

namespace input_path {

// " (a relative path, taken from the current folder <folder>)" when `path` is
// relative and names nothing there; "" otherwise. For the end of the ERROR
// naming the input.
std::string whereMissing(const std::string& path);

// The first of `path`'s folders, from the nearest up, that exists and is a
// file (so that nothing below it can), or "". For "a/b.jpg/c.jpg" where
// a/b.jpg is a photo: "a/b.jpg".
std::string fileAmongFolders(const std::string& path);

}  // namespace input_path
