// spdlog's ANSI colour console sinks for the Windows build. spdlog's compiled library holds
// them only on POSIX (on Windows it holds the console-API colour sinks instead), while the
// agent writes ANSI colours on every platform; the Windows console shows them once virtual
// terminal processing is on.
#include <spdlog/details/console_globals.h>
#include <spdlog/sinks/ansicolor_sink-inl.h>

template class spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>;
template class spdlog::sinks::ansicolor_sink<spdlog::details::console_nullmutex>;
template class spdlog::sinks::ansicolor_stdout_sink<spdlog::details::console_mutex>;
template class spdlog::sinks::ansicolor_stdout_sink<spdlog::details::console_nullmutex>;
template class spdlog::sinks::ansicolor_stderr_sink<spdlog::details::console_mutex>;
template class spdlog::sinks::ansicolor_stderr_sink<spdlog::details::console_nullmutex>;
