// The precompiled test headers are built with this program (main comes from
// GoogleTest); it has no tests of its own.
