// Internals of the process helper shared by its POSIX and Win32 forms (and the pseudo console
// layers, which start children of their own).
#pragma once

#include <utility>

#include "platform/process.h"

namespace tarnwick::platform {

/// Builds Child objects around a started process (the Child constructor is private).
struct ChildAccess {
    static Child make(int pid) { return Child(pid); }
    static void set_pipes(Child& c, Pipe in, Pipe out, Pipe err) {
        c.stdin_ = std::move(in);
        c.stdout_ = std::move(out);
        c.stderr_ = std::move(err);
    }
};

}  // namespace tarnwick::platform
