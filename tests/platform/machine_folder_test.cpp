// What a machine folder does with what it finds at its path: a folder of its own kept, one of
// a trusted owner that others may change closed, another account's folder taken over, a link
// removed as itself and the folder made anew, a file left and the folder refused.
#include "platform/machine_folder.h"

#include <gtest/gtest.h>

namespace tarnwick::platform {
namespace {

TEST(MachineFolderStep, EachFindingHasItsStep) {
    const struct {
        std::optional<ForeignChange> why;
        MachineFolderStep step;
    } cases[] = {
        {std::nullopt, MachineFolderStep::Use},
        {ForeignChange::Access, MachineFolderStep::Close},
        {ForeignChange::Owner, MachineFolderStep::TakeOver},
        {ForeignChange::ReparsePoint, MachineFolderStep::Replace},
        {ForeignChange::NotFolder, MachineFolderStep::Refuse},
    };
    for (const auto& c : cases)
        EXPECT_EQ(machine_folder_step(c.why), c.step)
            << (c.why ? foreign_change_text(*c.why) : "nothing");
}

}  // namespace
}  // namespace tarnwick::platform
