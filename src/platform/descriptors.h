// The process's open descriptors as a resource its listeners share with everything else: the
// limit on how many it may hold (raised to the most it is allowed at start), and a descriptor
// kept spare so that a listener that runs out can still take a waiting connection off its
// queue and close it, rather than leave it, and every connection behind it, waiting.
#pragma once

#include <cstdint>
#include <optional>
#include <system_error>

namespace tarnwick::platform {

/// Raises the process's limit of open descriptors to the most it may hold (the soft limit to
/// the hard one) and returns the limit then in force; none where the system sets no such
/// limit per process (Windows), where it does nothing. Call once at start.
std::optional<std::uint64_t> raise_descriptor_limit();

/// The process's limit of open descriptors now in force; none where the system sets none.
std::optional<std::uint64_t> descriptor_limit();

/// Sets one descriptor aside for drop_waiting_connection, if none is set aside yet. Call at
/// start, while descriptors are still to be had. Nothing where the system sets no limit.
void keep_spare_descriptor();

/// Whether `error`, from an accept, means the process or the system ran out of descriptors.
bool out_of_descriptors(const std::error_code& error);

/// After an accept on the listening socket `listener` failed with out_of_descriptors: lets
/// the spare descriptor go, accepts the connection waiting first in line and closes it at
/// once (its client sees the connection end instead of waiting in the queue), then sets a
/// descriptor aside again. False when there was no spare to let go, or no connection waiting;
/// the caller then pauses before its next accept. Thread-safe; `listener` must be
/// non-blocking.
bool drop_waiting_connection(std::intptr_t listener);

}  // namespace tarnwick::platform
