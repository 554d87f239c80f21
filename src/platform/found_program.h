// Programs the agent finds by a search (PATH, PATHEXT) to start for its own use: every candidate
// the search meets passes a judge, the rule for code, before it is taken; one that fails is
// passed over and named once in the log, and the search goes on.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command-core/result.h"

namespace tarnwick::platform {

/// Whether a program a search met may start with the agent's rights: ok, or an Error whose text
/// names the program and why not ("<path>: <why>").
using ProgramJudge = std::function<Result<void>(const std::string& program)>;

/// The judge of the agent's own searches: the rule for code (check_code_file) of the program.
/// Blocking file work.
Result<void> judge_found_program(const std::string& program);

/// The judged choice among the candidates one search meets, offered in the search's order.
class ProgramChoice {
  public:
    explicit ProgramChoice(ProgramJudge judge) : judge_(std::move(judge)) {}

    /// Judges `candidate`, an entry the search found: true when it passes, and the search takes
    /// it and stops; false when it is refused, and the search goes on. A refused candidate is
    /// named in the log the first time any search of the process refuses it.
    bool offer(const std::string& candidate);

    /// Once the search took nothing: an Error naming every candidate refused, when there was
    /// one ("no <name> on the search path may start with the agent's rights: <why>; ..."); ok
    /// when the search met none.
    Result<void> none_taken(std::string_view name) const;

  private:
    ProgramJudge judge_;
    std::vector<std::string> refused_;
};

/// The executable `name` found on `path_list` as find_executable finds it (a name holding a
/// directory separator is not searched for and comes back as it is), except that each
/// candidate must pass `judge` to be taken. None when the search met nothing; an Error naming
/// the candidates when it met some and `judge` refused them all.
Result<std::optional<std::string>> find_judged_executable(
    std::string_view name, std::optional<std::string_view> path_list,
    const ProgramJudge& judge = judge_found_program);

}  // namespace tarnwick::platform
