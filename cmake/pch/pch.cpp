// The unit that compiles a precompiled header.
