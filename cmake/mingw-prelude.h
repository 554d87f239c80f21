// Included before every C++ file of the Windows build.
//
// winpthreads' read-write lock, which libstdc++ builds std::shared_mutex on, lets readers in
// while a writer holds it. Without _GLIBCXX_USE_PTHREAD_RWLOCK_T, libstdc++ builds
// std::shared_mutex on std::mutex and std::condition_variable instead; the whole type is
// inline, so every file of the program must see the same choice.
#pragma once

#include <bits/c++config.h>
#undef _GLIBCXX_USE_PTHREAD_RWLOCK_T
